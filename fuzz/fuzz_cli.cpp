// The command line's option parsing on arbitrary arguments (the input split at NUL bytes).
// One port is listed and cannot be opened, so discovery fails before any chip is reached:
// every run ends in help or no action (0), the firmware file's error or the discovery error
// (1), or a usage error (2). The firmware file is read before any port is opened, so a run
// that names a file it cannot read ends with that one error line and never tries the port.
// Only a run that names an action with every value present may try it; an option standing
// where its path belongs, or a flag given a value, is a usage error. Files are read from the
// working directory alone: an input whose arguments could name a path outside it (a '/'
// that does not follow a '.', or "..") is not run, so that no device or system file is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bootloader/link.hpp"
#include "cli/flasher.hpp"
#include "named_ports.hpp"
#include "sim/sim_link.hpp"

namespace {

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

bool gives_a_flag_a_value(const std::string& arg) {
    for (const auto* flag : {"--help=", "--version=", "--unlock=", "--lock=", "--erase="})
        if (arg.starts_with(flag)) return true;
    return false;
}

// Arguments that must be refused, read without the parser: -f or -x (alone or ending a
// cluster of flags), --flash or --hex with its value missing or beginning with a dash,
// or a flag given a value. Behind "--" nothing is an option.
bool must_be_refused(const std::vector<std::string>& args) {
    static const std::regex awaiting_path("-[hule]*[fx]|--flash|--hex");
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (gives_a_flag_a_value(args[i])) return true;
        if (!std::regex_match(args[i], awaiting_path)) continue;
        if (i + 1 == args.size() || args[i + 1].starts_with('-')) return true;
        ++i;  // the path
    }
    return false;
}

// Whatever an argument holds, a path in it can leave the working directory only by a '/' at
// its start (after "-f", "=" or nothing) or by "..": every '/' allowed follows a '.'.
bool stays_in_working_directory(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.find("..") != std::string::npos) return false;
        for (auto slash = arg.find('/'); slash != std::string::npos; slash = arg.find('/', slash + 1))
            if (slash == 0 || arg[slash - 1] != '.') return false;
    }
    return true;
}

std::ptrdiff_t line_ends(const std::vector<std::string>& args) {
    std::ptrdiff_t count = 0;
    for (const auto& arg : args) count += std::count(arg.begin(), arg.end(), '\n');
    return count;
}

void require(bool condition) {
    if (!condition) std::abort();
}

const std::string CONNECTING = "Connecting to MCU via USB-to-serial converter ...\n";

// The run read its firmware file, if it names one, and then tried the port.
bool tried_the_port(const std::string& out, const std::vector<std::string>& args) {
    if (out == CONNECTING) return true;
    const std::string hex_note = " looks like Intel HEX; -x flashes it as HEX.\n" + CONNECTING;
    return out.starts_with("INFO: ") && out.ends_with(hex_note) &&
           std::count(out.begin(), out.end(), '\n') <= 2 + line_ends(args);
}

void check_outcome(const std::vector<std::string>& args, int status, const std::string& out, const std::string& err,
                   int opens) {
    require(opens == 0 || (status == 1 && opens == 1));
    if (must_be_refused(args)) require(status == 2);
    switch (status) {
    case 0:
        require(err.empty());
        break;
    case 1:
        if (opens == 0) {  // the firmware file was refused, alone on both streams
            require(out.empty());
            require(err.starts_with("ERROR: ") && err.ends_with("!\n"));
            // One line, but for the line ends that a path typed with them carries into it.
            require(std::count(err.begin(), err.end(), '\n') <= 1 + line_ends(args));
            break;
        }
        require(tried_the_port(out, args));
        require(err == "INFO: Cannot open /dev/fuzz: cannot open /dev/fuzz\nERROR: No MCU in boot mode found!\n");
        break;
    case 2:
        require(out.empty());
        require(err.starts_with("Usage: tamrixisp [-h] [--version] [-u] [-l] [-e] [-f PATH | -x PATH]\ntamrixisp: error: "));
        require(err.ends_with('\n'));
        break;
    default:
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tamrixisp::testing::NamedPorts ports({"/dev/fuzz"});
    tamrixisp::sim::VirtualClock clock;
    std::ostringstream out, err;
    const auto args = arguments({reinterpret_cast<const char*>(data), size});
    if (!stays_in_working_directory(args)) return 0;
    const int status = tamrixisp::_main(args, {ports, clock, out, err});
    check_outcome(args, status, out.str(), err.str(), ports.opens);
    return 0;
}
