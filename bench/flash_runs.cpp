/*
 * Runs each case as a simulator process and a forked flasher, several pairs at a time, and makes
 * one result of the flasher's text, the kernel's accounting and the simulator's report. start
 * launches a pair, reap returns whichever child ends next, and finish stops that child's simulator
 * and works out the figures. The bound is a sum of counts from the report, or a run on the virtual
 * clock when the case has a converter.
 */
#include "flash_runs.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <iomanip>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>

#include "bootloader/clock.hpp"
#include "base/error.hpp"
#include "child.hpp"
#include "converter_bound.hpp"
#include "cli/flasher.hpp"
#include "pty_sim.hpp"

namespace tamrixisp::bench {
namespace {

// At 230400 baud this is about 47.7 us.
constexpr double BYTE_TIME = 11 / BAUD;  // start bit, 8 data bits, parity, stop bit
constexpr double ERASE_PAUSE = 1.0;
constexpr double BLOCK = 256;
constexpr double BYTES_PER_BLOCK_BOTH_WAYS = 2 * 268;
constexpr double REPLIES_PER_BLOCK_BOTH_WAYS = 6;
// The erase's arguments (FF FF 00) and its ACK cross the line while the flasher sits out its
// fixed pause, so the pause stands for them in the bound.
constexpr double ERASE_BYTES_IN_PAUSE = 3 + 1;
constexpr double ERASE_REPLIES_IN_PAUSE = 1;

using Report = std::map<std::string, std::string>;

double number(const Report& report, const std::string& key) {
    const auto it = report.find(key);
    if (it == report.end()) throw Error("simulator report lacks " + key);
    return std::stod(it->second);
}

// Only to start the long runs first, so that parallel runs end together.
double expected_seconds(const FlashCase& c) {
    // For 64 KiB without latency: 256 blocks of 536 bytes both ways (25.6 ms) and 5 ms
    // programming, about 7.8 s. The erase pause and the converter's timer are left out, as only
    // the order depends on this.
    const double blocks = static_cast<double>(c.size) / BLOCK;
    return blocks * (BYTES_PER_BLOCK_BOTH_WAYS * BYTE_TIME + REPLIES_PER_BLOCK_BOTH_WAYS * c.latency + PROGRAM_TIME);
}

std::string text(double value) {
    std::ostringstream out;
    // 17 significant digits bring a double back unchanged when the text is parsed again.
    out << std::setprecision(17) << value;
    return out.str();
}

// One pair in flight. The index is the case's place in the caller's vector, so a result finds its
// slot whatever order the runs end in.
struct Running {
    std::size_t index;
    std::unique_ptr<testing::SimProcess> sim;
    Child child;
};

Running start(const FlashCase& c, std::size_t index) {
    // The simulator comes first because the flasher needs the path of its port.
    auto sim = start_sim(c);
    const std::string port = sim->path();
    Child child = fork_child([&] { return flash_in_child(port, c); });
    return {index, std::move(sim), std::move(child)};
}

FlashResult finish(const FlashCase& c, Running& run, const Reaped& reaped) {
    // The child has already been reaped, so its text is complete. The fourth field, the start
    // time, is not read here.
    std::istringstream result(take_result(run.child));
    int status = -1;
    double wall = 0, cpu = 0;
    result >> status >> wall >> cpu;
    const Report report = run.sim->stop();
    // Three signs must agree: the process exited with 0, _main returned 0, and the report's gos
    // entry is exactly this address. The error shows the child's whole text, its error stream
    // included.
    if (!reaped.succeeded || status != 0 || report.at("gos") != "0x08000000") {
        throw Error(c.image + " at " + text(c.latency) + " s latency did not flash: " + result.str());
    }
    return {wall,
            c.usb_latency > 0 ? converter_bound(c) : lower_bound(report, c.latency),
            cpu / wall,
            reaped.usage.peak_mib,
            number(report, "lateness_mean"),
            number(report, "lateness_max"),
            number(report, "lateness_waited")};
}

}  // namespace

double lower_bound(const Report& report, double latency) {
    // With 100004 bytes, 1001 replies, 256 blocks and 1 ms latency: 100000 bytes take 4.77 s, 1000
    // replies 1 s, programming 1.28 s and the pause 1 s, about 8.05 s.
    const double bytes = number(report, "host_bytes") + number(report, "chip_bytes") - ERASE_BYTES_IN_PAUSE;
    const double replies = number(report, "replies") - ERASE_REPLIES_IN_PAUSE;
    return bytes * BYTE_TIME + replies * latency + number(report, "write_blocks") * PROGRAM_TIME + ERASE_PAUSE;
}

std::unique_ptr<testing::SimProcess> start_sim(const FlashCase& c) {
    return std::make_unique<testing::SimProcess>(std::vector<std::string>{"--baud", text(BAUD), "--latency", text(c.latency),
                                                                          "--program-time", text(PROGRAM_TIME),
                                                                          "--usb-latency", text(c.usb_latency)});
}

std::string flash_in_child(const std::string& port, const FlashCase& c) {
    // QCoreApplication keeps references to argc and argv, so they must live as long as app does.
    int argc = 1;
    char name[] = "tamrixisp";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::ListedPorts ports({port});
    std::ostringstream out, err;
    // Both readings come after Qt is set up and are used as differences, which keeps the set-up
    // out of the figures.
    const double cpu = own_cpu_seconds();
    const double start = wall_seconds();
    const int status = _main({c.option, c.path}, {ports, system_clock(), out, err});
    const double wall = wall_seconds() - start;
    return std::to_string(status) + " " + text(wall) + " " + text(own_cpu_seconds() - cpu) + " " + text(start) + "\n" +
           err.str();
}

std::vector<FlashResult> run_flash_cases(const std::vector<FlashCase>& cases, std::size_t jobs) {
    // Indices are sorted instead of cases, so that results can keep the caller's order; equal
    // estimates stay in that order too.
    std::vector<std::size_t> order(cases.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return expected_seconds(cases[a]) > expected_seconds(cases[b]);
    });

    std::vector<FlashResult> results(cases.size());
    std::vector<Running> running;
    for (std::size_t next = 0; next < order.size() || !running.empty();) {
        // With jobs at 0 nothing would start and reap would have no child to wait for, hence at
        // least one.
        for (; next < order.size() && running.size() < std::max<std::size_t>(jobs, 1); ++next)
            running.push_back(start(cases[order[next]], order[next]));
        const Reaped reaped = reap();
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](const Running& r) { return r.child.pid == reaped.pid; });
        if (it == running.end()) continue;  // a simulator that ended on its own; its stop() tells
        results[it->index] = finish(cases[it->index], *it, reaped);
        running.erase(it);
    }
    return results;
}

}  // namespace tamrixisp::bench
