#pragma once
// Each window against its own command line on the same paced chip: the Qt window on Linux
// and the Win32 window under Wine. A window is timed from the button's press to GO on the
// wire and to the job's end (the buttons back), the command line from its start to GO and
// to its end; a job's progress and log should cost nothing on the wire.

#include <string>

#include "flash_runs.hpp"

namespace tamrixisp::bench {

struct WindowsPrograms {
    std::string cli;     // tamrixisp.exe
    std::string window;  // tamrixisp_gui.exe
    std::string driver;  // window_driver.exe (tests/windows), which presses its button
};

// Prints the table for the raw image of `c` at no turnaround. `windows` empty: Linux only.
// Wine and its prefix are those of scripts/wine-sandbox.sh. Fails with Error when a run
// does not flash.
void compare_windows_with_command_lines(const FlashCase& c, const WindowsPrograms& windows);

}  // namespace tamrixisp::bench
