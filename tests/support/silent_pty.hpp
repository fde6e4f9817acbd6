#pragma once
// A pseudo-terminal whose far end nobody answers: a port where no chip listens, whose
// received bytes and line settings a test can read from that end.

#include <termios.h>

#include <string>

#include "base/unique_fd.hpp"

namespace tamrixisp::testing {

class SilentPty {
public:
    // Throws Error when the system has no pseudo-terminal to give.
    SilentPty();

    // The device path the serial layer opens, such as /dev/pts/4.
    const std::string& path() const { return path_; }
    // The bytes that have come from the line so far; does not wait.
    std::string received() const;
    // Bytes for the line's reader, as if a device had sent them.
    void send(const std::string& bytes) const;
    // Waits until `n` bytes wait for the line's reader. The terminal driver hands what was
    // sent over on a worker thread of its own, which a busy machine may hold up.
    void wait_until_waiting(std::size_t n) const;
    // The line settings as the terminal driver keeps them, read from the far end.
    termios line() const;
    void set_line(const termios& settings) const;
    // From now on the line takes no byte: its output is stopped as flow control stops it,
    // so that a write waits and a poll never finds room, as on a device that stopped reading.
    void stop_output() const;

private:
    UniqueFd master_;
    UniqueFd slave_;  // held, so that the line never hangs up while the test runs
    std::string path_;
};

}  // namespace tamrixisp::testing
