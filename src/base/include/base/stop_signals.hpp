#pragma once
// SIGINT and SIGTERM as a request to stop a run between two exchanges with the chip, so
// that the run unwinds through its ordinary error path (port settings, locks, display)
// before the process ends by the signal, as the shell and scripts expect.

#include <atomic>

namespace tamrixisp {

// Catches SIGINT and SIGTERM, each unless it is ignored (a job started in the background
// by a shell without job control ignores SIGINT, and keeps doing so). The handler sets
// stop_flag(), notes the signal and, when wake_fd is not negative, writes one byte to it
// (for an event loop to see). SIGINT's handler then resets itself to the default action,
// so that a second Ctrl-C ends the process at once; SIGTERM stays caught, and a second one
// (the process group signalled, and the signal passed on by a script in it) is the same
// request again.
void catch_stop_signals(int wake_fd = -1);

// The process's one request to stop the run under way: set once a stop signal has come, or
// by request_stop; lock-free, as a signal handler needs.
const std::atomic<bool>& stop_flag();

// Sets stop_flag() as a stop signal does, for a stop that the program asks for itself (the
// window's close). Notes no signal.
void request_stop();

// Clears stop_flag(), before a run that the process starts after a stopped one (the window's
// next job).
void withdraw_stop_request();

// Raises the stop signal caught, with its default action, so that the process ends by it
// (status 128 + N in a shell). Returns at once when none was caught. Call it after the
// clean-up, since nothing runs after the signal.
void reraise_stop_signal();

}  // namespace tamrixisp
