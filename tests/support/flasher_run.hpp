#pragma once
// One run of the command-line flasher with its output captured.

#include <sstream>
#include <string>
#include <vector>

#include "cli/flasher.hpp"

namespace tamrixisp::testing {

struct FlasherRun {
    int status;
    std::string out;
    std::string err;
};

inline FlasherRun run_flasher(const std::vector<std::string>& args, SerialPorts& ports, Clock& clock = system_clock()) {
    std::ostringstream out, err;
    const int status = _main(args, {ports, clock, out, err});
    return {status, out.str(), err.str()};
}

}  // namespace tamrixisp::testing
