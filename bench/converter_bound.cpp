#include "converter_bound.hpp"

#include <sstream>

#include "base/error.hpp"
#include "child.hpp"
#include "cli/flasher.hpp"
#include "sim/sim_link.hpp"

namespace tamrixisp::bench {

namespace {

double virtual_run_seconds(const FlashCase& c) {
    sim::ChipConfig config;  // as tamrixisp_sim's defaults, with the case's line
    config.baud = BAUD;
    config.latency = c.latency;
    config.program_time = PROGRAM_TIME;
    config.usb_latency = c.usb_latency;
    sim::Chip chip(config);
    sim::VirtualClock clock;
    sim::SimPorts ports(clock);
    ports.add_chip("/dev/ttyUSB0", chip);
    std::ostringstream out, err;
    const double start = clock.now();
    if (_main({c.option, c.path}, {ports, clock, out, err}) != 0)
        throw Error(c.image + " on the virtual clock did not flash: " + err.str());
    return clock.now() - start;
}

}  // namespace

double converter_bound(const FlashCase& c) {
    // In a child of its own, so that the image and the model's memory never swell the
    // benchmark's process, whose pages its later children inherit.
    Child child = fork_child([&] { return std::to_string(virtual_run_seconds(c)); });
    const bool ok = reap(child.pid).succeeded;
    const std::string result = take_result(child);
    if (!ok) throw Error(result);
    constexpr double REPLIES_AT_CHANCE = 2;  // the first one, and the first after the erase pause
    return std::stod(result) - REPLIES_AT_CHANCE * c.usb_latency;
}

}  // namespace tamrixisp::bench
