// Loaded with LD_PRELOAD into the shipped programs, so that tests see their modem-control
// calls on a pseudo-terminal, which has no modem lines and refuses them. Each call on a
// device that TAMRIXISP_TEST_MODEM_LINES names ("DEVICE=SOCKET;..." with the unix socket
// of a tamrixisp_sim --lines) is carried to that simulated chip, and returns only once the
// chip has acknowledged it: its pins follow the program's calls as a board's would. The
// lines of such a device start asserted, as an open leaves them. Calls on any other device
// go to the C library unchanged.
//
// A device that TAMRIXISP_TEST_HELD_LINE names ("DEVICE=9600 8 1;...": speed, data bits,
// stop bits) is one whose driver holds these whatever it is asked, as a driver does whose
// UART cannot make the speed asked for (some converters' drivers round it).

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr int LINES = TIOCM_DTR | TIOCM_RTS;

struct Device {
    std::string socket;
    int lines = LINES;
};

std::mutex guard;

// The DEVICE=VALUE entries of the environment's `variable`, separated by ';'.
std::map<std::string, std::string> named_in(const char* variable) {
    std::map<std::string, std::string> result;
    const char* text = std::getenv(variable);
    for (std::string_view rest = text ? text : ""; !rest.empty();) {
        const auto end = std::min(rest.find(';'), rest.size());
        const auto entry = rest.substr(0, end);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) result[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return result;
}

// The devices with modem lines, read at the first call.
std::map<std::string, Device>& devices() {
    static std::map<std::string, Device> named = [] {
        std::map<std::string, Device> result;
        for (auto& [path, socket] : named_in("TAMRIXISP_TEST_MODEM_LINES")) result[path] = {std::move(socket)};
        return result;
    }();
    return named;
}

std::optional<std::string> device_path(int fd) {
    char path[PATH_MAX];
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(n));
}

// Two bytes: the lines touched (bit 0 DTR, bit 1 RTS) and their states after the call; then
// waits for the chip's one-byte acknowledgement. False when the chip cannot be reached.
bool tell_chip(const std::string& socket, int touched, int lines) {
    const auto bits = [](int tiocm) {
        return static_cast<std::uint8_t>(((tiocm & TIOCM_DTR) ? 1 : 0) | ((tiocm & TIOCM_RTS) ? 2 : 0));
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::uint8_t change[2] = {bits(touched), bits(lines)};
    std::uint8_t done = 0;
    const bool told = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::write(fd, change, sizeof change) == sizeof change && ::read(fd, &done, 1) == 1;
    ::close(fd);
    return told;
}

// The modem-control request on a named device, as a serial driver with DTR and RTS would
// answer it; -1 with errno set where the chip cannot be reached.
int play_modem_lines(Device& device, unsigned long request, int* bits) {
    int lines = device.lines;
    switch (request) {
    case TIOCMGET: *bits = device.lines; return 0;
    case TIOCMSET: lines = (lines & ~LINES) | (*bits & LINES); break;
    case TIOCMBIS: lines |= *bits & LINES; break;
    case TIOCMBIC: lines &= ~(*bits & LINES); break;
    }
    const int touched = request == TIOCMSET ? LINES : *bits & LINES;
    if (!tell_chip(device.socket, touched, lines)) {
        errno = EIO;
        return -1;
    }
    device.lines = lines;
    return 0;
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "modem_lines_preload: %s\n", why.c_str());
    std::abort();
}

speed_t speed_constant(unsigned baud) {
    static constexpr std::pair<unsigned, speed_t> SPEEDS[] = {
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [rate, constant] : SPEEDS)
        if (rate == baud) return constant;
    refuse("no speed constant for " + std::to_string(baud) + " baud");
}

// What a driver holds whatever it is asked: the speed, the data bits and the stop bits.
struct Held {
    speed_t speed;
    tcflag_t size;
    bool two_stop_bits;
};

// "9600 7 2": the speed, the data bits and the stop bits.
Held held_line(const std::string& setting) {
    unsigned baud = 0, data_bits = 0, stop_bits = 0;
    if (std::sscanf(setting.c_str(), "%u %u %u", &baud, &data_bits, &stop_bits) != 3 || data_bits < 5 || data_bits > 8 ||
        stop_bits < 1 || stop_bits > 2)
        refuse("TAMRIXISP_TEST_HELD_LINE: " + setting + " is no speed, data bits and stop bits such as 9600 8 1");
    static constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    return {speed_constant(baud), SIZES[data_bits - 5], stop_bits == 2};
}

// The held line of the device behind `fd`, if TAMRIXISP_TEST_HELD_LINE names it.
std::optional<Held> held_for(int fd) {
    static const auto named = [] {
        std::map<std::string, Held> result;
        for (const auto& [path, setting] : named_in("TAMRIXISP_TEST_HELD_LINE")) result[path] = held_line(setting);
        return result;
    }();
    if (named.empty()) return std::nullopt;
    const int error = errno;
    const auto path = device_path(fd);
    errno = error;
    const auto found = path ? named.find(*path) : named.end();
    if (found == named.end()) return std::nullopt;
    return found->second;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* const arg = va_arg(rest, void*);
    va_end(rest);
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        const std::lock_guard lock(guard);
        if (const auto path = device_path(fd)) {
            const auto named = devices().find(*path);
            if (named != devices().end()) return play_modem_lines(named->second, request, static_cast<int*>(arg));
        }
    }
    static const auto real = reinterpret_cast<int (*)(int, unsigned long, void*)>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

// A pseudo-terminal keeps the speed and the stop bits it is given, so the request carries
// the held ones and the line runs at them. It keeps no data bits but 8: those are answered
// by tcgetattr alone, and the requests built on that answer carry 8 again, since a
// pseudo-terminal refuses a request that differs from its line only in what it cannot keep.
extern "C" int tcsetattr(int fd, int action, const termios* line) noexcept {
    static const auto real = reinterpret_cast<int (*)(int, int, const termios*)>(::dlsym(RTLD_NEXT, "tcsetattr"));
    const auto held = held_for(fd);
    if (!held) return real(fd, action, line);
    termios asked = *line;
    ::cfsetospeed(&asked, held->speed);
    ::cfsetispeed(&asked, held->speed);
    asked.c_cflag = (asked.c_cflag & ~static_cast<tcflag_t>(CSIZE | CSTOPB)) | CS8 | (held->two_stop_bits ? CSTOPB : 0);
    return real(fd, action, &asked);
}

extern "C" int tcgetattr(int fd, termios* line) noexcept {
    static const auto real = reinterpret_cast<int (*)(int, termios*)>(::dlsym(RTLD_NEXT, "tcgetattr"));
    const int result = real(fd, line);
    if (result != 0) return result;
    if (const auto held = held_for(fd)) line->c_cflag = (line->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | held->size;
    return result;
}
