// uart_tool: what the guest's scenarios need of its serial driver beyond what busybox offers.
//
//   uart_tool base DEVICE BAUD        tell the driver the UART's clock (TIOCSSERIAL baud_base)
//   uart_tool low-latency DEVICE on|off
//   uart_tool show DEVICE             the driver's line settings and low-latency flag, and a
//                                     USB converter's latency timer
//   uart_tool show-held DEVICE        the same, as soon as another program holds the device
//   uart_tool show-held-unflagged DEVICE   the same, for a driver that never keeps the flag
//   uart_tool as-user ID PROGRAM ARGS...   runs the program as user and group ID, without root
//
// It prints one line, such as "230400 8E1 none low_latency=1" (with " latency_timer=1" on a
// converter), and ends with status 0, or
// names the failure on the error stream and ends with status 1. Built static, so that the
// guest needs no libraries for it.

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/line_text.hpp"
#include "base/unique_fd.hpp"

namespace {

using tamrixisp::UniqueFd;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "uart_tool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

UniqueFd open_device(const char* path) {
    UniqueFd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail(std::string("open ") + path);
    return fd;
}

serial_struct serial_settings(int fd) {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) fail("TIOCGSERIAL");
    return settings;
}

void set_serial_settings(int fd, serial_struct settings) {
    if (::ioctl(fd, TIOCSSERIAL, &settings) != 0) fail("TIOCSSERIAL");
}

// A USB converter's latency timer as its driver shows it in sysfs (" latency_timer=16"), or
// nothing for a port that has none, such as a UART.
std::string latency_timer(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash ? slash + 1 : path;
    std::FILE* file = std::fopen(("/sys/bus/usb-serial/devices/" + name + "/latency_timer").c_str(), "r");
    if (!file) return "";
    int milliseconds = -1;
    const bool read = std::fscanf(file, "%d", &milliseconds) == 1;
    std::fclose(file);
    if (!read) fail("reading the latency timer of " + name);
    return " latency_timer=" + std::to_string(milliseconds);
}

void show(int fd, const char* path) {
    termios line{};
    if (::tcgetattr(fd, &line) != 0) fail("tcgetattr");
    const bool low_latency = (serial_settings(fd).flags & ASYNC_LOW_LATENCY) != 0;
    std::printf("%s low_latency=%d%s\n", tamrixisp::describe_line(line).c_str(), low_latency ? 1 : 0,
                latency_timer(path).c_str());
}

bool at_link_speed(int fd) {
    termios line{};
    return ::tcgetattr(fd, &line) == 0 && ::cfgetospeed(&line) == B230400;
}

// The flasher holds the device with an advisory lock from before its open to after its close,
// and turns the low-latency flag on last of all its settings: once both are seen (or a few
// seconds after the lock, where the flag never comes), the settings are the flasher's. A
// driver that accepts the flag but never keeps it (cdc-acm) is waited for until the line runs
// at the link's speed instead (flagged false).
void wait_until_held(int fd, bool flagged) {
    const auto settled = [fd, flagged] {
        return flagged ? (serial_settings(fd).flags & ASYNC_LOW_LATENCY) != 0 : at_link_speed(fd);
    };
    for (int tries = 0; tries < 600; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            for (int waits = 0; waits < 500 && !settled(); ++waits) ::usleep(10000);
            return;
        }
        ::flock(fd, LOCK_UN);
        ::usleep(100000);
    }
    errno = ETIMEDOUT;
    fail("nobody took the device");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 3 ? argv[1] : "";
    if (command == "as-user" && argc >= 4) {
        // busybox's setpriv cannot change the user, and the guest has no user database.
        const auto id = static_cast<unsigned>(std::atoi(argv[2]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) fail("changing the user");
        ::execvp(argv[3], argv + 3);
        fail(std::string("running ") + argv[3]);
    }
    if (command == "base" && argc == 4) {
        const auto fd = open_device(argv[2]);
        auto settings = serial_settings(fd.get());
        settings.baud_base = std::atoi(argv[3]);
        set_serial_settings(fd.get(), settings);
    } else if (command == "low-latency" && argc == 4) {
        const auto fd = open_device(argv[2]);
        auto settings = serial_settings(fd.get());
        settings.flags = std::strcmp(argv[3], "on") == 0 ? settings.flags | ASYNC_LOW_LATENCY
                                                          : settings.flags & ~ASYNC_LOW_LATENCY;
        set_serial_settings(fd.get(), settings);
    } else if (command == "show" && argc == 3) {
        show(open_device(argv[2]).get(), argv[2]);
    } else if ((command == "show-held" || command == "show-held-unflagged") && argc == 3) {
        const auto fd = open_device(argv[2]);
        wait_until_held(fd.get(), command == "show-held");
        show(fd.get(), argv[2]);
    } else {
        std::fprintf(stderr, "usage: uart_tool base|low-latency|show|show-held|show-held-unflagged DEVICE [VALUE]\n");
        return 2;
    }
    return 0;
}
