#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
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

// The error stream's console with virtual-terminal sequences switched on for the run, which
// the progress display is drawn with, and its mode given back after it.
class DisplayConsole {
public:
    DisplayConsole() : handle_(::GetStdHandle(STD_ERROR_HANDLE)) {
        if (::GetConsoleMode(handle_, &before_))
            sequences_ = ::SetConsoleMode(handle_, before_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
    ~DisplayConsole() {
        if (sequences_) ::SetConsoleMode(handle_, before_);
    }
    DisplayConsole(const DisplayConsole&) = delete;
    DisplayConsole& operator=(const DisplayConsole&) = delete;

    // False on a pipe, a file or NUL, and on a console too old for the sequences.
    bool takes_sequences() const { return sequences_; }

private:
    const HANDLE handle_;
    DWORD before_ = 0;
    bool sequences_ = false;
};

tamrixisp::OutputKind output_kind() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    switch (::GetFileType(out)) {
    case FILE_TYPE_PIPE: return tamrixisp::OutputKind::Pipe;
    case FILE_TYPE_CHAR: return ::GetConsoleMode(out, &mode) ? tamrixisp::OutputKind::Console : tamrixisp::OutputKind::Null;
    default: return tamrixisp::OutputKind::File;
    }
}

// Everything that holds a port or the console lives in here, so that it is gone before the
// process ends with Ctrl-C's status.
int run(const std::vector<std::string>& args) {
    const Utf8Console console;
    const DisplayConsole display;
    tamrixisp::Win32SerialPorts ports;
    const bool progress = tamrixisp::draws_progress_on_console(display.takes_sequences(), output_kind());
    const auto columns = [] { return tamrixisp::terminal_columns(STDERR_FILENO); };
    return tamrixisp::_main(args, {ports, tamrixisp::system_clock(), std::cout, std::cerr, progress,
                                   &tamrixisp::stop_flag(), columns});
}

// Started from Explorer (a double-click) the program has a console of its own, which closes
// with it before its line can be read; a command prompt's or a script's console holds that
// shell too.
bool console_is_own() {
    DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) == 1;
}

// While the console waits for Enter there is no run left to stop: Ctrl-C ends the program at
// once with its usual status, and so does the console window's close, which the stop handler
// would hold until Windows ended the program some seconds later.
BOOL WINAPI end_at_once(DWORD event) {
    ::ExitProcess(event == CTRL_CLOSE_EVENT ? 0 : STATUS_CONTROL_C_EXIT);
}

// Keeps a console of the program's own open after the no-action line until Enter, or the
// end of the input, so that a user who double-clicked the program learns where to go.
void wait_for_enter_on_own_console() {
    if (!console_is_own()) return;
    // Before the line: a Ctrl-C as soon as it shows would otherwise be taken as a stop of a
    // run that is over, and leave the console waiting.
    ::SetConsoleCtrlHandler(end_at_once, TRUE);
    std::cout << "tamrixisp.exe runs from a command prompt (tamrixisp.exe -h lists its options); the window is "
                 "tamrixisp_gui.exe. Press Enter to close.\n"
              << std::flush;
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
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
    // Without arguments a run that ends with status 0 is the one that said there is no action.
    if (args.empty() && status == 0) wait_for_enter_on_own_console();
    tamrixisp::reraise_stop_signal();
    return status;
}
