#include "sim/pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "base/error.hpp"
#include "base/line_text.hpp"

namespace tamrixisp::sim {
namespace {

[[noreturn]] void fail(const char* what) {
    throw Error(std::string(what) + ": " + std::strerror(errno));
}

// The socket on which a client's modem-control calls reach the chip's pins; none for an empty path.
UniqueFd listen_for_lines(const std::string& path) {
    if (path.empty()) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw Error("socket path too long: " + path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 4) != 0)
        fail("lines socket");
    return socket;
}

// The system's timers may end ppoll's wait some 50 us late, longer than a byte on the line.
constexpr double SPIN_MARGIN = 150e-6;

timespec to_timespec(double seconds) {
    const double whole = std::floor(seconds);
    return {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

// Raw from the start: an echoing line discipline between clients would feed the chip's own
// replies back to it. The speed stays as it is, for whoever set it.
void make_raw(int fd) {
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
}

std::string line_text(int fd) {
    termios line{};
    return ::tcgetattr(fd, &line) == 0 ? describe_line(line) : "unknown";
}

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

PtyServer::PtyServer(Chip& chip, const std::string& lines_socket) : chip_(chip), lines_(listen_for_lines(lines_socket)) {
    line_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!line_) fail("posix_openpt");
    if (::grantpt(line_.get()) != 0 || ::unlockpt(line_.get()) != 0) fail("grantpt");
    path_ = ::ptsname(line_.get());
    slave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY));
    if (!slave_) fail("open slave");
    make_raw(slave_.get());
}

PtyServer::PtyServer(Chip& chip, const Device& device, const std::string& lines_socket)
    : chip_(chip), lines_(listen_for_lines(lines_socket)), path_(device.path) {
    line_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!line_) fail(("open " + path_).c_str());
    // Non-blocking only so that the open does not wait for a carrier: the chip's writes block.
    ::fcntl(line_.get(), F_SETFL, ::fcntl(line_.get(), F_GETFL) & ~O_NONBLOCK);
    make_raw(line_.get());
    // Bytes a client sent while no chip listened must not reach this one.
    ::tcflush(line_.get(), TCIFLUSH);
}

PtyServer::~PtyServer() { hang_up(); }

void PtyServer::hang_up() {
    slave_.reset();
    line_.reset();
}

void Pacing::record(double late) {
    ++bytes;
    max_late = std::max(max_late, late);
    total_late += late;
    last_late = late;
    sent_since_request = true;
}

void Pacing::request_arrived() {
    if (sent_since_request) waited_late += last_late;
    sent_since_request = false;
}

void PtyServer::serve(int stop_fd) {
    // Without this the kernel may end ppoll's wait 50 us late, longer than a byte at 230400
    // baud, and the model's pacing would drift from what it claims.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        if (chip_.stalled()) stop_taking_input();  // before the stalling step's answer goes out
        send_due();
        if (chip_.vanished()) return hang_up();

        const auto& out = chip_.output();
        const short input = input_stopped_ ? 0 : POLLIN;  // a hang-up is reported all the same
        pollfd fds[3] = {{line_.get(), input, 0}, {stop_fd, POLLIN, 0}, {lines_.get(), POLLIN, 0}};
        timespec wait{};
        if (!out.empty()) wait = to_timespec(std::max(0.0, wake_time() - monotonic_seconds()));
        if (::ppoll(fds, lines_ ? 3 : 2, out.empty() ? nullptr : &wait, nullptr) < 0) {
            if (errno == EINTR) continue;
            fail("ppoll");
        }
        if (fds[1].revents) return;
        if (fds[2].revents & POLLIN) serve_line_change();
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !take_input(buffer)) return;
    }
}

// A client's writes to a pseudo-terminal whose output is stopped wait, as on a line held by
// flow control, and its poll never finds room. A device served on is only no longer read.
void PtyServer::stop_taking_input() {
    if (input_stopped_) return;
    input_stopped_ = true;
    if (slave_) ::tcflow(slave_.get(), TCOOFF);
}

// A client that takes turns waits for the last byte of a reply before it sends again, so
// the server wakes early for that byte and spins the margin out, sending the bytes before it
// as they fall due.
double PtyServer::wake_time() const {
    const auto& out = chip_.output();
    return std::min(out.front().at, out.back().at - SPIN_MARGIN);
}

void PtyServer::send_due() {
    const auto& out = chip_.output();
    if (!out.empty() && out.back().at - monotonic_seconds() <= SPIN_MARGIN) {
        while (!out.empty()) send_bytes_due();
        return;
    }
    send_bytes_due();
}

void PtyServer::send_bytes_due() {
    auto& out = chip_.output();
    const double now = monotonic_seconds();
    std::vector<TimedByte> due;
    while (!out.empty() && out.front().at <= now) {
        due.push_back(out.front());
        chip_.delivered(out.front().byte);
        out.pop_front();
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& timed : due) bytes.push_back(timed.byte);
    for (std::size_t done = 0; done < bytes.size();) {
        const auto n = ::write(line_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) fail("write");
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    const double sent = monotonic_seconds();
    for (const auto& timed : due) pacing_.record(sent - timed.at);
}

// One modem-control call per connection: two bytes, the lines it touched (bit 0 DTR, bit 1
// RTS) and their states after it (the same bits, set when asserted). The reply byte tells
// the caller that the pins have followed, so that its call returns only then.
void PtyServer::serve_line_change() {
    UniqueFd client(::accept4(lines_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::uint8_t change[2];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof change && (n = ::read(client.get(), change + got, sizeof change - got)) != 0;)
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) return;
    if (got < sizeof change) return;
    const double now = monotonic_seconds();
    for (const auto line : {Line::Dtr, Line::Rts}) {
        const auto bit = static_cast<std::uint8_t>(1u << static_cast<int>(line));
        if (change[0] & bit) chip_.program_line(line, (change[1] & bit) != 0, now);
    }
    const std::uint8_t done = 1;
    [[maybe_unused]] const auto sent = ::write(client.get(), &done, 1);
}

bool PtyServer::take_input(std::vector<std::uint8_t>& buffer) {
    const auto n = ::read(line_.get(), buffer.data(), buffer.size());
    // A hung-up terminal reads as its end, or fails with EIO, at once and for ever after.
    if (n == 0 || (n < 0 && errno == EIO)) return false;
    if (n < 0 && errno != EINTR && errno != EAGAIN) fail("read");
    const double arrived = monotonic_seconds();
    if (n > 0 && line_at_first_byte_.empty()) line_at_first_byte_ = line_text(line_.get());
    if (n > 0) pacing_.request_arrived();
    for (ssize_t i = 0; i < n; ++i) chip_.receive(buffer[static_cast<std::size_t>(i)], arrived);
    return true;
}

}  // namespace tamrixisp::sim
