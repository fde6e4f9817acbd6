/*
 * Puts its own tcgetattr, tcsetattr, ioctl, read and write in front of the C library's and lets
 * one live spy decide how they behave for one device. Each definition asks DriverSpy::watching
 * whether the descriptor belongs to that device; without a match the call goes on to the next
 * definition unchanged. With a match, tcsetattr records the settings that a later tcgetattr
 * answers with, ioctl plays the serial flags, and read and write can be made to fail.
 */
#include "driver_spy.hpp"

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <stdexcept>

namespace tamrixisp::testing {
namespace {

DriverSpy* active = nullptr;

// The definition that ours stands in front of: the C library's, or a sanitizer's in between.
template <class Function>
Function real_definition(const char* name) {
    // RTLD_NEXT searches past this executable; a plain lookup could find the definition here,
    // which would then call itself without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

DriverSpy::DriverSpy(const std::string& path, std::optional<int> serial_flags) : serial_flags_(serial_flags) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
        throw std::runtime_error("no terminal device at " + path);
    // A throw here leaves the earlier spy active: the destructor does not run for an object whose
    // constructor threw.
    if (active) throw std::logic_error("one driver spy at a time");
    device_ = info.st_rdev;
    active = this;
}

DriverSpy::~DriverSpy() { active = nullptr; }

// Compares device numbers, not paths, so every descriptor open on the device matches, duplicates
// included. Null means the call is to go through untouched.
DriverSpy* DriverSpy::watching(int fd) {
    struct stat info {};
    if (!active || ::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != active->device_)
        return nullptr;
    return active;
}

void DriverSpy::write_serial_flags(int flags) {
    serial_flags_ = flags;
    flags_written_.push_back(flags);
}

}  // namespace tamrixisp::testing

using tamrixisp::testing::DriverSpy;
using tamrixisp::testing::real_definition;

// A serial driver keeps what it is asked for; a pseudo-terminal drops the parity and data bits,
// which would reach every later request that Qt builds on what it reads back.
extern "C" int tcgetattr(int fd, termios* settings) noexcept {
    static const auto real = real_definition<int (*)(int, termios*)>("tcgetattr");
    const auto* spy = DriverSpy::watching(fd);
    // Until the first tcsetattr there is nothing to repeat, so the terminal's real settings are
    // the answer.
    if (!spy || spy->settings_requested().empty()) return real(fd, settings);
    *settings = spy->settings_requested().back();
    // Changes the caller's copy only: with B9600 held and B115200 asked for, the answer says B9600
    // while settings_requested() still shows B115200.
    if (const auto speed = spy->held_speed()) {
        ::cfsetospeed(settings, *speed);
        ::cfsetispeed(settings, *speed);
    }
    return 0;
}

extern "C" int tcsetattr(int fd, int action, const termios* settings) noexcept {
    static const auto real = real_definition<int (*)(int, int, const termios*)>("tcsetattr");
    // Recorded before the real call, so a request that the terminal refuses counts as well.
    if (auto* spy = DriverSpy::watching(fd)) spy->record(*settings);
    return real(fd, action, settings);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* const arg = va_arg(rest, void*);
    va_end(rest);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
        auto* spy = DriverSpy::watching(fd);
        if (spy && spy->plays_serial_driver()) {
            auto& settings = *static_cast<serial_struct*>(arg);
            if (request == TIOCGSERIAL) {
                settings = serial_struct{};
                settings.flags = spy->serial_flags();
            } else {
                spy->write_serial_flags(settings.flags);
            }
            return 0;
        }
    }
    static const auto real = real_definition<int (*)(int, unsigned long, void*)>("ioctl");
    return real(fd, request, arg);
}

// A device gone from under its port, or failing otherwise, as the driver reports it.
template <class Real, class Buffer>
ssize_t transfer(Real real, int (DriverSpy::*failure)() const, int fd, Buffer buffer, size_t count) {
    if (const auto* spy = DriverSpy::watching(fd); spy && (spy->*failure)() != 0) {
        // Set after watching(), whose fstat may itself change errno.
        errno = (spy->*failure)();
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = real_definition<ssize_t (*)(int, void*, size_t)>("read");
    return transfer(real, &DriverSpy::read_error, fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = real_definition<ssize_t (*)(int, const void*, size_t)>("write");
    return transfer(real, &DriverSpy::write_error, fd, buffer, count);
}
