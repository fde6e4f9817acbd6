/*
 * Opens a pseudo-terminal and keeps both ends, so a test can play the device on a serial line.
 * Bytes and line settings pass through the master, the far end; the slave serves to count unread
 * input and to stop output.
 */
#include "silent_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.hpp"

namespace tamrixisp::testing {
namespace {

// Call it right after the failing call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what) { throw Error(what + ": " + std::strerror(errno)); }

}  // namespace

SilentPty::SilentPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // The slave can be opened only once it is granted and unlocked, hence this order.
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) fail("no pseudo-terminal");
    path_ = ::ptsname(master_.get());
    slave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) fail("cannot open " + path_);
}

// Takes the bytes out of the terminal, so a second call returns only what came since. The zero
// timeout ends the loop as soon as nothing is left.
std::string SilentPty::received() const {
    std::string bytes;
    char chunk[256];
    pollfd ready{master_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        const auto n = ::read(master_.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

void SilentPty::send(const std::string& bytes) const {
    if (::write(master_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("write to " + path_);
}

// Counts unread bytes without taking them; a reader that takes some meanwhile lowers the count.
void SilentPty::wait_until_waiting(std::size_t n) const {
    for (int tries = 0; tries < 10000; ++tries) {  // 10 s
        int waiting = 0;
        if (::ioctl(slave_.get(), FIONREAD, &waiting) != 0) fail("FIONREAD on " + path_);
        if (static_cast<std::size_t>(waiting) >= n) return;
        ::usleep(1000);
    }
    throw Error("the bytes sent never reached the reader of " + path_);
}

termios SilentPty::line() const {
    termios settings{};
    if (::tcgetattr(master_.get(), &settings) != 0) fail("tcgetattr on the far end of " + path_);
    return settings;
}

void SilentPty::set_line(const termios& settings) const {
    if (::tcsetattr(master_.get(), TCSANOW, &settings) != 0) fail("tcsetattr on the far end of " + path_);
}

// Stops the terminal itself, not just this descriptor, so writes through any other descriptor on
// the slave wait too.
void SilentPty::stop_output() const {
    if (::tcflow(slave_.get(), TCOOFF) != 0) fail("cannot stop the output of " + path_);
}

}  // namespace tamrixisp::testing
