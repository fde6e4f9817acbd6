#pragma once
// The desktop window against its own command line on the same paced simulated chip: a job's
// progress and log should cost nothing on the wire. A window's run is timed from the press of
// "Erase && Flash" (the command line's: from its start) to GO on the wire, as the chip saw it,
// and to the job's end (the buttons back; the command line's exit).

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "flash_runs.hpp"

namespace tamrixisp::bench {

struct JobTimes {
    double to_go;   // seconds from the press (or the start) to GO's address on the wire
    double to_end;  // seconds from the press to the job's end
};

// A run of one program on a fresh simulator of `c`'s line, given the simulator's port.
// Returns the press (or start) time on the monotonic clock and the end time; GO comes from the
// simulator. Fails with Error when the run does not flash.
struct TimedRun {
    std::string program;  // for the table: "tamrixisp_gui (Qt, xcb)"
    std::function<std::pair<double, double>(const std::string& port, const FlashCase& c)> run;
};

// Runs each of `programs` `runs` times in turn (one after another, never two at once, so that
// none slows another) and prints the medians as a table, with each program set against the
// first of them.
void compare_jobs(const std::string& title, const FlashCase& c, const std::vector<TimedRun>& programs,
                  std::size_t runs);

// The Qt window on Linux and `tamrixisp -f` on Linux, as compare_jobs' programs.
std::vector<TimedRun> linux_programs();

}  // namespace tamrixisp::bench
