// Loaded with LD_PRELOAD into the shipped programs, so that tests see their modem-control
// calls on a pseudo-terminal, which has no modem lines and refuses them. Each call on a
// device that TAMRIXISP_TEST_MODEM_LINES names ("DEVICE=SOCKET;..." with the unix socket
// of a tamrixisp_sim --lines) is carried to that simulated chip, and returns only once the
// chip has acknowledged it: its pins follow the program's calls as a board's would. The
// lines of such a device start asserted, as an open leaves them. Calls on any other device
// go to the C library unchanged.

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int LINES = TIOCM_DTR | TIOCM_RTS;

struct Device {
    std::string socket;
    int lines = LINES;
};

std::mutex guard;

// The devices named in the environment, read at the first call.
std::map<std::string, Device>& devices() {
    static std::map<std::string, Device> named = [] {
        std::map<std::string, Device> result;
        const char* text = std::getenv("TAMRIXISP_TEST_MODEM_LINES");
        for (std::string_view rest = text ? text : ""; !rest.empty();) {
            const auto end = std::min(rest.find(';'), rest.size());
            const auto entry = rest.substr(0, end);
            const auto eq = entry.find('=');
            if (eq != std::string_view::npos) result[std::string(entry.substr(0, eq))] = {std::string(entry.substr(eq + 1))};
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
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
