#pragma once
// The simulated chip behind the link interface, on a virtual clock: a test that waits out
// read time-outs or erase pauses costs no real time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"
#include "sim/chip.hpp"

namespace tamrixisp::sim {

class VirtualClock final : public Clock {
public:
    double now() override { return now_; }
    void sleep(double seconds) override { now_ += seconds; }
    void advance_to(double t) { now_ = std::max(now_, t); }

private:
    double now_ = 1000.0;
};

// A line to a chip, or to a device that never answers when `chip` is null. Its modem lines
// reach the chip's pins; the close drops both, as the system's hang-up on close does, unless
// asked to keep them.
class SimLink final : public SerialLink {
public:
    SimLink(Chip* chip, VirtualClock& clock) : chip_(chip), clock_(clock) {}

    void write(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> read(std::size_t n) override;
    std::vector<std::uint8_t> read_waiting(std::size_t n) override;
    void discard_input() override;
    void set_line(ModemLine line, bool asserted) override;
    void keep_lines_at_close() override { keep_lines_ = true; }
    void close() override;
    bool is_open() const override { return open_; }
    // DEVICE_DISCONNECTED once the chip has vanished; DEVICE_TOOK_NO_DATA once a write met a
    // stalled chip, which costs the write's time-out.
    std::optional<std::string> lost() const override;

private:
    // Takes the chip's bytes that have arrived by `until`, up to n of them.
    void take(std::vector<std::uint8_t>& got, std::size_t n, double until);

    Chip* chip_;
    VirtualClock& clock_;
    bool open_ = true;
    bool keep_lines_ = false;
    bool write_timed_out_ = false;
};

// A port list of simulated devices, in the order they were added.
class SimPorts final : public SerialPorts {
public:
    explicit SimPorts(VirtualClock& clock) : clock_(clock) {}

    // Opening a chip's port raises its DTR and RTS, as the system does.
    void add_chip(const std::string& name, Chip& chip) { ports_.push_back({name, &chip, {}}); }
    void add_silent(const std::string& name) { ports_.push_back({name, nullptr, {}}); }
    void add_unopenable(const std::string& name, std::string error) {
        ports_.push_back({name, nullptr, std::move(error)});
    }

    std::vector<std::string> list() override;
    std::unique_ptr<SerialLink> open(const std::string& name) override;
    int opens(const std::string& name) const;

private:
    struct Entry {
        std::string name;
        Chip* chip;
        std::string open_error;  // non-empty: opening fails with this text
    };
    VirtualClock& clock_;
    std::vector<Entry> ports_;
    std::map<std::string, int> opens_;
};

}  // namespace tamrixisp::sim
