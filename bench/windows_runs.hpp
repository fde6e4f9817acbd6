#pragma once
// The Windows build under Wine beside the Linux program, each a whole run as the user starts
// it, on the same simulated line: how close each comes to the line's bound.

#include <string>
#include <vector>

#include "flash_runs.hpp"
#include "window_runs.hpp"

namespace tamrixisp::bench {

// Prints the table. `exe` is tamrixisp.exe; Wine and its prefix are those of
// scripts/wine-sandbox.sh, which the benchmark then runs in (TAMRIXISP_WINE, WINEPREFIX).
// Fails with Error when a run does not flash.
void compare_windows_build(const std::string& exe, const std::vector<FlashCase>& cases);

// tamrixisp.exe -f and tamrixisp_gui.exe under Wine, as compare_jobs' programs: the window is
// worked through its controls by window_driver.exe (`driver`), the simulator's line mapped as
// a COM port of the session.
std::vector<TimedRun> windows_programs(const std::string& cli_exe, const std::string& gui_exe, const std::string& driver);

}  // namespace tamrixisp::bench
