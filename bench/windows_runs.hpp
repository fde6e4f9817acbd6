#pragma once
// The Windows build under Wine beside the Linux program, each a whole run as the user starts
// it, on the same simulated line: how close each comes to the line's bound.

#include <string>
#include <vector>

#include "flash_runs.hpp"

namespace tamrixisp::bench {

// Prints the table. `exe` is tamrixisp.exe; Wine and its prefix are those of
// scripts/wine-sandbox.sh, which the benchmark then runs in (TAMRIXISP_WINE, WINEPREFIX).
// Fails with Error when a run does not flash.
void compare_windows_build(const std::string& exe, const std::vector<FlashCase>& cases);

}  // namespace tamrixisp::bench
