#include "base/stop_signals.hpp"

#include <io.h>
#include <windows.h>

namespace tamrixisp {
namespace {

// What Windows gives a console program that Ctrl-C ended, and what the shell shows for it.
constexpr UINT ENDED_BY_CTRL_C = 0xC000013A;

std::atomic<bool> stop_requested = false;
std::atomic<bool> stop_caught = false;
int wake_descriptor = -1;

void stop_by_console() {
    stop_caught.store(true);
    stop_requested.store(true);
    if (wake_descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::_write(wake_descriptor, &byte, 1);
    }
}

// Windows calls this on a thread of its own. Ctrl-C and Ctrl-Break are taken once: the
// handler then goes, so that a second one ends the process at once, as on Linux. A closed
// console window ends the process as soon as the handler returns, so the handler never
// does: the run stops at its next exchange and reraise_stop_signal ends the process after
// the clean-up (Windows gives it a few seconds for that).
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stop_by_console();
        ::SetConsoleCtrlHandler(on_console_event, FALSE);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        stop_by_console();
        ::Sleep(INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

void catch_stop_signals(int wake_fd) {
    wake_descriptor = wake_fd;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

const std::atomic<bool>& stop_flag() { return stop_requested; }

void request_stop() { stop_requested.store(true); }

void withdraw_stop_request() { stop_requested.store(false); }

void reraise_stop_signal() {
    if (stop_caught.load()) ::ExitProcess(ENDED_BY_CTRL_C);
}

}  // namespace tamrixisp
