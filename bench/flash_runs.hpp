#pragma once
// Whole command-line runs against the simulated chip on a paced line, each set against the
// least time that the bytes it moved, the turnarounds and the chip's own work could take.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pty_sim.hpp"

namespace tamrixisp::bench {

inline constexpr double BAUD = 230400;
// A 256-byte block is 128 half-words at some 40 us each on flash of this class.
inline constexpr double PROGRAM_TIME = 0.005;

struct FlashCase {
    std::string image;   // label for the table, e.g. "64 KiB bin"
    std::size_t size;    // bytes of data in the image
    std::string option;  // the flasher's -f or -x
    std::string path;
    double latency;      // seconds of turnaround per reply
    double usb_latency = 0;  // the converter's latency timer in seconds; 0: no converter packets
};

struct FlashResult {
    double measured;   // wall seconds of the whole _main
    double bound;      // seconds
    double cpu_share;  // of the measured wall time
    double peak_mib;   // of the flasher's process
    double late_mean;  // seconds the simulator put its bytes out late, on average
    double late_max;
    double sim_added;  // seconds of lateness the flasher had to wait for: not the flasher's
};

// The least time that what crossed the line (the simulator's report at exit) could take at
// `latency` per reply.
double lower_bound(const std::map<std::string, std::string>& report, double latency);

// tamrixisp_sim serving the case's line: paced, with its turnaround and converter.
std::unique_ptr<testing::SimProcess> start_sim(const FlashCase& c);
// The child's side of a run: the shipped flasher's entry as main() calls it, with only `port`
// listed. Returns "status wall-seconds cpu-seconds start", a newline and the error stream; the
// start is _main's, on the monotonic clock of wall_seconds().
std::string flash_in_child(const std::string& port, const FlashCase& c);

// Runs the cases, at most `jobs` at a time, longest first; results in the cases' order.
// Fails with Error when a run does not end in "DONE." with the firmware started.
std::vector<FlashResult> run_flash_cases(const std::vector<FlashCase>& cases, std::size_t jobs);

}  // namespace tamrixisp::bench
