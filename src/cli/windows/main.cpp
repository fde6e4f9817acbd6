#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/stop_signals.hpp"
#include "base/wide_text.hpp"
#include "cli/flasher.hpp"
#include "serial/win32_serial.hpp"

namespace {

// The console's output code page, set to UTF-8 for the run (the lines are UTF-8, file names
// in any script among them) and given back after it, since the console outlives the program.
class Utf8Console {
public:
    Utf8Console() : before_(::GetConsoleOutputCP()) {
        if (before_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (before_ != 0) ::SetConsoleOutputCP(before_);
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    const UINT before_;  // 0 without a console
};

// Everything that holds a port or the console lives in here, so that it is gone before the
// process ends with Ctrl-C's status.
int run(const std::vector<std::string>& args) {
    const Utf8Console console;
    tamrixisp::Win32SerialPorts ports;
    return tamrixisp::_main(args, {ports, tamrixisp::system_clock(), std::cout, std::cerr, false, &tamrixisp::stop_flag()});
}

}  // namespace

// The arguments as Windows holds them, in UTF-16, so that a file name in any script arrives
// whole; the narrow argv would be in the console's code page.
int wmain(int argc, wchar_t** argv) {
    // The lines end in LF alone, byte for byte as on Linux, where text mode would write CR LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(tamrixisp::utf8_from_wide(argv[i]));
    // Ctrl-C and the console window's close stop the run between two exchanges with the chip
    // instead of inside a frame, which would leave the bootloader waiting for the frame's rest.
    tamrixisp::catch_stop_signals();
    const int status = run(args);
    tamrixisp::reraise_stop_signal();
    return status;
}
