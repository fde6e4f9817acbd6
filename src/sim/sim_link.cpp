#include "sim/sim_link.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "bootloader/constants.hpp"

namespace tamrixisp::sim {


void SimLink::check_present() const {
    if (chip_ && chip_->vanished()) throw Error("Input/output error");
}

void SimLink::write(std::span<const std::uint8_t> bytes) {
    check_present();
    if (!chip_) return;
    for (const auto byte : bytes) chip_->receive(byte, clock_.now());
}

std::vector<std::uint8_t> SimLink::read(std::size_t n) {
    check_present();
    const double deadline = clock_.now() + ST_READ_TIMEOUT;
    std::vector<std::uint8_t> got;
    if (chip_) {
        auto& out = chip_->output();
        while (got.size() < n && !out.empty() && out.front().at <= deadline) {
            clock_.advance_to(out.front().at);
            got.push_back(out.front().byte);
            chip_->delivered(out.front().byte);
            out.pop_front();
        }
    }
    if (got.size() < n) clock_.advance_to(deadline);
    return got;
}

void SimLink::discard_input() {
    check_present();
    if (!chip_) return;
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
    ++opens_[name];
    return std::make_unique<SimLink>(it->chip, clock_);
}

int SimPorts::opens(const std::string& name) const {
    const auto it = opens_.find(name);
    return it == opens_.end() ? 0 : it->second;
}

}  // namespace tamrixisp::sim
