#pragma once
// The command-line flasher: finds the chip on any serial port and runs the chosen actions.

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"
#include "cli/progress_display.hpp"

namespace tamrixisp {

struct FlasherEnv {
    SerialPorts& ports;
    Clock& clock;
    std::ostream& out;  // status lines and help
    std::ostream& err;  // the error line and usage errors
    // err is a terminal that can erase a line: the write and the verify, and the waits for
    // the chip's erase, are shown there on one line redrawn in place (cli/progress_display.hpp).
    bool progress = false;
    // Once set (by SIGINT or SIGTERM), the run stops at its next exchange with the chip and
    // ends with an error line saying what that leaves on the chip; nullptr never stops.
    const std::atomic<bool>* stop = nullptr;
    // The terminal's width, which each draw of the display fits (absent: no limit).
    Columns columns = {};
};

// Runs the flasher on the arguments (program name excluded). Returns the exit status:
// 0 done, no action or help; 1 an error ended the run; 2 a usage error.
int _main(const std::vector<std::string>& args, FlasherEnv env);

}  // namespace tamrixisp
