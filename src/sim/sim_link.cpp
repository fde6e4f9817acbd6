/*
 * Joins a serial client to a simulated chip on a shared clock. Writes hand each byte to the chip
 * with the present time; reads take bytes from the chip's output queue once they are due, moving
 * the clock on instead of waiting. Opening a port raises both modem lines, closing drops them
 * unless the lines are to be kept.
 */
#include "sim/sim_link.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "bootloader/constants.hpp"

namespace tamrixisp::sim {

// A vanished chip takes precedence over a timed-out write. Either one makes reads return nothing
// and writes do nothing.
std::optional<std::string> SimLink::lost() const {
    if (chip_ && chip_->vanished()) return DEVICE_DISCONNECTED;
    if (write_timed_out_) return DEVICE_TOOK_NO_DATA;
    return std::nullopt;
}

void SimLink::write(std::span<const std::uint8_t> bytes) {
    if (!chip_ || lost()) return;
    if (chip_->stalled() && !bytes.empty()) {
        clock_.sleep(ST_WRITE_TIMEOUT);
        write_timed_out_ = true;
        return;
    }
    for (const auto byte : bytes) chip_->receive(byte, clock_.now());
}

// Stops at the first byte due after `until`. With n = 3, until = 1.5 and bytes due at 1.0, 1.2 and
// 2.0, it takes two, leaves the clock at 1.2 and the third byte queued.
void SimLink::take(std::vector<std::uint8_t>& got, std::size_t n, double until) {
    if (!chip_) return;
    auto& out = chip_->output();
    while (got.size() < n && !out.empty() && out.front().at <= until) {
        clock_.advance_to(out.front().at);
        got.push_back(out.front().byte);
        chip_->delivered(out.front().byte);
        out.pop_front();
    }
}

std::vector<std::uint8_t> SimLink::read(std::size_t n) {
    if (lost()) return {};
    const double deadline = clock_.now() + ST_READ_TIMEOUT;
    std::vector<std::uint8_t> got;
    take(got, n, deadline);
    // A short read costs the full timeout; a complete one ends when its last byte is due.
    if (got.size() < n) clock_.advance_to(deadline);
    return got;
}

std::vector<std::uint8_t> SimLink::read_waiting(std::size_t n) {
    if (lost()) return {};
    std::vector<std::uint8_t> got;
    take(got, n, clock_.now());
    return got;
}

void SimLink::set_line(ModemLine line, bool asserted) {
    if (chip_ && !lost()) chip_->program_line(line == ModemLine::Dtr ? Line::Dtr : Line::Rts, asserted, clock_.now());
}

void SimLink::close() {
    if (open_ && chip_ && !keep_lines_) {
        chip_->system_line(Line::Dtr, false, clock_.now());
        chip_->system_line(Line::Rts, false, clock_.now());
    }
    open_ = false;
}

void SimLink::discard_input() {
    if (!chip_ || lost()) return;
    auto& out = chip_->output();
    while (!out.empty() && out.front().at <= clock_.now()) out.pop_front();
}

std::vector<std::string> SimPorts::list() {
    std::vector<std::string> names;
    for (const auto& entry : ports_) names.push_back(entry.name);
    return names;
}

std::unique_ptr<SerialLink> SimPorts::open(const std::string& name) {
    const auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Entry& e) { return e.name == name; });
    if (it == ports_.end()) throw Error("No such file or directory");
    if (!it->open_error.empty()) throw Error(it->open_error);
    // Refused opens are not counted.
    ++opens_[name];
    if (it->chip) {
        it->chip->system_line(Line::Dtr, true, clock_.now());
        it->chip->system_line(Line::Rts, true, clock_.now());
    }
    return std::make_unique<SimLink>(it->chip, clock_);
}

int SimPorts::opens(const std::string& name) const {
    const auto it = opens_.find(name);
    return it == opens_.end() ? 0 : it->second;
}

}  // namespace tamrixisp::sim
