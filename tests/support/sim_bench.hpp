#pragma once
// A simulated chip on one simulated port, on a virtual clock.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bootloader/programmer.hpp"
#include "sim/chip.hpp"
#include "sim/sim_link.hpp"

namespace tamrixisp::testing {

using Bytes = std::vector<std::uint8_t>;
using sim::ChipConfig;
using sim::Fault;
using sim::FaultKind;
using sim::Step;

inline constexpr const char* SIM_PORT = "/dev/ttySIM0";

struct SimBench {
    explicit SimBench(sim::ChipConfig config = {}) : chip(std::move(config)) { ports.add_chip(SIM_PORT, chip); }

    std::unique_ptr<Programmer> connect() { return Programmer::connect(ports, clock); }

    // What the host has sent since the mark was taken.
    std::size_t mark() const { return chip.host_bytes().size(); }
    Bytes sent_since(std::size_t mark) const {
        const auto all = chip.host_bytes();
        return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
    }

    sim::VirtualClock clock;
    sim::Chip chip;
    sim::SimPorts ports{clock};
};

inline ChipConfig with_faults(std::vector<Fault> faults) {
    ChipConfig config;
    config.faults = std::move(faults);
    return config;
}

// The line as the host saw it, in order: "> " before bytes it sent, "< " before bytes it
// took in, two hex digits a byte. A reply the host never read does not appear, so a test
// can require that an ACK was taken before the next request went out. `from` skips the
// transcript's first entries (a mark taken with chip.transcript().size()).
inline std::string wire_text(const sim::Chip& chip, std::size_t from = 0) {
    std::string text;
    const sim::TranscriptEntry* previous = nullptr;
    const auto& transcript = chip.transcript();
    for (auto at = transcript.begin() + static_cast<std::ptrdiff_t>(from); at != transcript.end(); ++at) {
        const auto& entry = *at;
        if (!previous || previous->from_host != entry.from_host) text += entry.from_host ? " >" : " <";
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02X", entry.byte);
        text += digits;
        previous = &entry;
    }
    return text.empty() ? text : text.substr(1);
}

// The sequence for a read-protected chip on the wire: the refused option read, Readout
// Unprotect with its two ACKs, the framed synchronisation byte with its ACK taken before
// anything else goes out, and the option read once more.
inline const std::string LOCKED_CHIP_SEQUENCE =
    "> 11 EE < 1F > 92 6D < 79 79 > 7F 80 < 79 > 11 EE < 79 > 1F FF F8 00 18 < 79 > 07 F8 < 79";

inline ChipConfig locked_chip(std::vector<Fault> faults = {}) {
    auto config = with_faults(std::move(faults));
    config.locked = true;
    return config;
}

// Bytes the device on the chip's port sent before the host's first sync, waiting in the input
// when the port is opened: a console's prompt, a GPS module's sentence.
inline void sent_before_the_sync(sim::Chip& chip, const std::string& bytes, double at) {
    for (const auto byte : bytes) chip.output().push_back({at, static_cast<std::uint8_t>(byte)});
}

// What such devices say, each with 0x79 ("y"), the ACK's value, in it: first, or later on.
inline const std::string PROMPT_SAYING_YES = "yes\r\n";
inline const std::string GPS_SENTENCE = "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76\r\ny";

inline Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return data;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace tamrixisp::testing
