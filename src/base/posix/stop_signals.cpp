#include "base/stop_signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tamrixisp {
namespace {

std::atomic<bool> stop_requested = false;
volatile std::sig_atomic_t caught_signal = 0;
int wake_descriptor = -1;

extern "C" void on_stop_signal(int signal) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    caught_signal = signal;
    stop_requested.store(true);
    if (wake_descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wake_descriptor, &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

void catch_stop_signals(int wake_fd) {
    wake_descriptor = wake_fd;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        // Restarted, so that a wait on the line is not cut short by the signal: the exchange
        // under way ends as it would have, and the stop comes after it. A second Ctrl-C is a
        // user who will not wait, so SIGINT's handler goes after the first. SIGTERM comes
        // twice with no one asking twice: a service manager or timeout(1) signals the whole
        // process group, and a script in it (tamrixisp_boards) passes the stop on to each
        // program it runs; so it stays caught, and each one after the first asks again.
        action.sa_flags = SA_RESTART | (signal == SIGINT ? SA_RESETHAND : 0);
        ::sigaction(signal, &action, nullptr);
    }
}

const std::atomic<bool>& stop_flag() { return stop_requested; }

void request_stop() { stop_requested.store(true); }

void withdraw_stop_request() { stop_requested.store(false); }

void reraise_stop_signal() {
    const int signal = caught_signal;
    if (signal == 0) return;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace tamrixisp
