// The command line's option parsing on arbitrary arguments (the input split at NUL bytes).
// No serial port is listed, so discovery fails before any chip or firmware file is reached:
// every run ends in help or no action (0), the discovery error (1) or a usage error (2).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/link.hpp"
#include "cli/flasher.hpp"
#include "sim/sim_link.hpp"

namespace {

using tamrixisp::SerialLink;

class NoPorts final : public tamrixisp::SerialPorts {
public:
    std::vector<std::string> list() override { return {}; }
    // Nothing is listed, so nothing may be opened.
    std::unique_ptr<SerialLink> open(const std::string&) override { std::abort(); }
};

// NUL cannot occur inside an argument, so it separates them; an empty input has none.
std::vector<std::string> arguments(std::string_view input) {
    std::vector<std::string> args;
    if (input.empty()) return args;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        const std::size_t end = std::min(input.find('\0', pos), input.size());
        args.emplace_back(input.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

void require(bool condition) {
    if (!condition) std::abort();
}

void check_outcome(int status, const std::string& out, const std::string& err) {
    switch (status) {
    case 0:
        require(err.empty());
        break;
    case 1:
        require(err == "ERROR: No MCU in boot mode found!\n");
        break;
    case 2:
        require(out.empty() && err.find("Usage: tamrixisp [OPTIONS]") != std::string::npos);
        break;
    default:
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NoPorts ports;
    tamrixisp::sim::VirtualClock clock;
    std::ostringstream out, err;
    const int status = tamrixisp::_main(arguments({reinterpret_cast<const char*>(data), size}),
                                        {ports, clock, out, err});
    check_outcome(status, out.str(), err.str());
    return 0;
}
