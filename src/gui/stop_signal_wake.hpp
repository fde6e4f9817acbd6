#pragma once
// SIGTERM (a logout) and SIGINT for the window program: caught before the window exists, and
// turned into a call on the event loop, where the window may act on them
// (posix/stop_signal_wake.cpp).

#include <QObject>

#include <functional>
#include <memory>

namespace tamrixisp {

class StopSignalWake {
public:
    // Catches the stop signals (catch_stop_signals), each of which then wakes the event
    // loop; nothing when the system gives no pipe for that. The object lives until the
    // process ends: a handler may write to it at any moment.
    static std::unique_ptr<StopSignalWake> caught();
    ~StopSignalWake();
    StopSignalWake(const StopSignalWake&) = delete;
    StopSignalWake& operator=(const StopSignalWake&) = delete;

    // Runs `on_stop` on the event loop once for each wake-up, for as long as the object
    // returned lives. Needs the application object.
    std::unique_ptr<QObject> on_stop(std::function<void()> on_stop) const;

private:
    struct Pipe;
    explicit StopSignalWake(std::unique_ptr<Pipe> pipe);
    std::unique_ptr<Pipe> pipe_;
};

}  // namespace tamrixisp
