/*
 * A stop signal becomes a byte in a pipe, and the pipe's readable end wakes Qt's event loop, so
 * the callback runs as ordinary code there. caught() comes first; on_stop() later watches the same
 * pipe. A signal that arrives between the two leaves its byte waiting until the loop runs.
 */
#include "../stop_signal_wake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "base/stop_signals.hpp"
#include "base/unique_fd.hpp"

namespace tamrixisp {

// The handler writes a byte to one end; the event loop watches the other.
struct StopSignalWake::Pipe {
    UniqueFd read_end, write_end;
};

StopSignalWake::StopSignalWake(std::unique_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
StopSignalWake::~StopSignalWake() = default;

std::unique_ptr<StopSignalWake> StopSignalWake::caught() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto pipe = std::make_unique<Pipe>(Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])});
    catch_stop_signals(pipe->write_end.get());
    return std::unique_ptr<StopSignalWake>(new StopSignalWake(std::move(pipe)));
}

std::unique_ptr<QObject> StopSignalWake::on_stop(std::function<void()> on_stop) const {
    const int wake = pipe_->read_end.get();
    auto notifier = std::make_unique<QSocketNotifier>(wake, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [wake, on_stop = std::move(on_stop)] {
        char bytes[16];
        // Unread bytes would fire the notifier again at once. The non-blocking read ends the loop
        // when the pipe is empty, so signals that pile up give one call.
        while (::read(wake, bytes, sizeof bytes) > 0) {
        }
        on_stop();
    });
    return notifier;
}

}  // namespace tamrixisp
