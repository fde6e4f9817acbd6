#pragma once
// A simulated chip on one simulated port, on a virtual clock.

#include <memory>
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
