// Records what the simulated chip answers to the fuzz session, one file per kind of chip, as
// seeds for fuzz_bootloader: replayed, each file leads the session the way that chip did.
// Usage: make_chip_seeds DIRECTORY

#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "flash_session.hpp"
#include "sim/chip.hpp"
#include "sim/sim_link.hpp"

namespace {

using tamrixisp::sim::ChipConfig;
using tamrixisp::sim::Fault;
using tamrixisp::sim::FaultKind;
using tamrixisp::sim::Step;

// One kind of chip to record: change edits a default ChipConfig in place, so an entry states just
// its difference from the default, and name becomes the seed's file name.
struct Variant {
    std::string name;
    std::function<void(ChipConfig&)> change;
};

// Built on the first call and kept until the process ends. Names must be distinct and valid as
// file names, since a repeated one would overwrite the earlier seed.
const std::vector<Variant>& variants() {
    static const std::vector<Variant> all{
        {"unlocked", [](ChipConfig&) {}},
        {"locked", [](ChipConfig& c) { c.locked = true; }},
        {"plain_erase", [](ChipConfig& c) { c.extended_erase = false; }},
        {"unknown_id", [](ChipConfig& c) { c.pid = {0x04, 0x10}; }},
        {"long_id", [](ChipConfig& c) { c.pid = {0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x30}; }},
        {"old_version", [](ChipConfig& c) { c.version = 0x10; }},
        {"write_refused", [](ChipConfig& c) { c.faults = {{Step::WriteData, FaultKind::Nack, 1}}; }},
        {"short_readback", [](ChipConfig& c) { c.faults = {{Step::ReadData, FaultKind::Short, 0}}; }},
        {"slow_erase", [](ChipConfig& c) { c.faults = {{Step::EraseDone, FaultKind::Delay, 0, 3.0}}; }},
        {"silent_get", [](ChipConfig& c) { c.faults = {{Step::Get, FaultKind::Silence, 0}}; }},
        {"lock_refused", [](ChipConfig& c) { c.faults = {{Step::LockDone, FaultKind::Nack, 0}}; }},
    };
    return all;
}

// Each call builds its own clock, chip and ports, so no chip state or elapsed time carries over
// between variants. The bytes are taken from the chip after the session has returned.
std::vector<std::uint8_t> transcript(const ChipConfig& config) {
    tamrixisp::sim::VirtualClock clock;
    tamrixisp::sim::Chip chip(config);
    tamrixisp::sim::SimPorts ports(clock);
    ports.add_chip("/dev/ttySIM0", chip);
    tamrixisp::fuzz::flash_session(ports, clock);
    return chip.chip_bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_chip_seeds DIRECTORY\n";
        return 2;
    }
    for (const auto& variant : variants()) {
        // A fresh configuration each round: with a shared one, the lock set by "locked" would
        // still be there in "plain_erase".
        ChipConfig config;
        variant.change(config);
        const auto bytes = transcript(config);
        // The directory must exist already, since opening a file does not create it. An existing
        // seed of that name is replaced.
        std::ofstream file(std::string(argv[1]) + "/" + variant.name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A failed open also ends here, because writing to such a stream leaves it failed.
        if (!file) {
            std::cerr << "cannot write " << variant.name << "\n";
            return 1;
        }
    }
    return 0;
}
