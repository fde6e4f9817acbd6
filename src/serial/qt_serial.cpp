#include "serial/qt_serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>  // the modem-control bits
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>

#include "bootloader/constants.hpp"
#include "base/error.hpp"
#include "base/line_text.hpp"
#include "base/unique_fd.hpp"
#include "serial/port_list.hpp"

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace tamrixisp {
namespace {

// Qt takes the text of an error from errno without clearing it before its calls, and lose()
// takes the errno that Qt's failing call left: a value that one of our own calls left behind
// would pass for the reason of Qt's next failure. So it is cleared after our calls and before
// Qt's, always here.
void leave_errno_to_qt() { errno = 0; }

constexpr int READ_TIMEOUT_MS = static_cast<int>(ST_READ_TIMEOUT * 1000);
// Qt keeps a read buffer chunk for reuse only up to its basic block size; larger chunks are
// allocated and freed on every read. Replies are never longer than a block of 256 bytes.
constexpr qint64 READ_BUFFER_SIZE = 16384;

// USB-serial converters hold replies back (often 16 ms) unless asked not to; every block
// waits for three replies, so this matters more than the baud rate. The flag outlives the
// port in the driver, so whoever turns it on turns it off again at close. Ports whose
// driver has no such flag (pseudo-terminals among them) refuse the request, which is fine.
// Returns whether the flag changed.
bool set_low_latency([[maybe_unused]] QSerialPort& port, [[maybe_unused]] bool on) {
    bool changed = false;
#ifdef __linux__
    serial_struct settings{};
    const int fd = static_cast<int>(port.handle());
    if (::ioctl(fd, TIOCGSERIAL, &settings) == 0 && ((settings.flags & ASYNC_LOW_LATENCY) != 0) != on) {
        settings.flags ^= ASYNC_LOW_LATENCY;
        changed = ::ioctl(fd, TIOCSSERIAL, &settings) == 0;
    }
    leave_errno_to_qt();
#endif
    return changed;
}

// Several flashers started together must never share a board. Qt's lock file is named after
// the path as spelled (a /dev/serial/by-id link gets a lock of its own) and its exclusive mode
// does not stop root, so the device itself is held with an advisory lock, which every flasher
// of ours and other well-behaved programs honour, root or not. It is taken on a descriptor of
// our own before Qt opens the port: a flasher that finds the port held touches nothing of the
// holder's line settings. This open is also the one whose error names why a device cannot be
// opened, in the system's terms rather than in Qt's words. Returns the descriptor holding the
// lock; throws Error with open_failure_text.
UniqueFd hold_exclusively(const std::string& name) {
    UniqueFd device(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!device) throw Error(open_failure_text(errno));
    if (::flock(device.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) throw Error(open_failure_text(EBUSY));
    // Any other refusal is a file system without locks: Qt's own lock file is all there is.
    leave_errno_to_qt();
    return device;
}

// A tcsetattr fails with EINVAL when the driver ends up holding exactly what it held before
// although the request differed: on a pseudo-terminal, whose driver never keeps
// the parity, that is any request that differs from the line only in its parity (and in the
// read wake-up, which does not count). Qt takes that for a failed open. A line left raw by
// another program of ours (killed before it could give the line its settings back) is in
// that state, so before Qt's open its line is given a flag that Qt's raw mode clears at once
// (extended input processing, harmless on an idle line). Returns whether the line changed.
bool make_qt_change_the_line(int fd, termios own) {
    if ((own.c_lflag & IEXTEN) != 0) return false;  // Qt's raw mode clears it: a change already
    own.c_lflag |= IEXTEN;
    return ::tcsetattr(fd, TCSANOW, &own) == 0;
}

// The system's word that the device behind a port has gone: a converter pulled out or reset
// (ENODEV, ENXIO, EIO), or a line that has hung up, as a pseudo-terminal does when its far end
// closes.
bool device_gone(int error, bool hung_up) { return hung_up || error == ENODEV || error == ENXIO || error == EIO; }

bool hung_up(int fd) {
    pollfd line{fd, 0, 0};  // a hang-up is reported whatever is asked
    return ::poll(&line, 1, 0) == 1 && (line.revents & POLLHUP) != 0;
}

// Through the driver's modem-control bits, so that only the one line changes. Returns false
// when the device has gone; a line that cannot be set (a pseudo-terminal has none) fails with
// the platform's reason.
bool set_modem_line(QSerialPort& port, ModemLine line, bool asserted) {
    const int bit = line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    const int fd = static_cast<int>(port.handle());
    if (::ioctl(fd, asserted ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
    const int error = errno;
    leave_errno_to_qt();
    if (device_gone(error, hung_up(fd))) return false;
    throw Error(std::string("cannot set its ") + (line == ModemLine::Dtr ? "DTR" : "RTS") + " line (" +
                qt_error_string(error).toStdString() + ")");
}

// With the flag cleared, the system leaves DTR and RTS as they are at the last close, where it
// would otherwise drop both. The flag stays cleared in the driver until someone sets it again.
void clear_hang_up_on_close(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return;
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    ::tcsetattr(fd, TCSANOW, &settings);
    leave_errno_to_qt();
}

class QtSerialLink final : public SerialLink {
public:
    explicit QtSerialLink(const std::string& name) : hold_(hold_exclusively(name)) {
        if (::tcgetattr(hold_.get(), &own_settings_) == 0)
            line_altered_ = make_qt_change_the_line(hold_.get(), own_settings_);
        leave_errno_to_qt();
        port_.setPortName(QString::fromStdString(name));
        port_.setBaudRate(static_cast<qint32>(ST_BAUD));
        port_.setDataBits(QSerialPort::Data8);
        port_.setParity(QSerialPort::EvenParity);
        port_.setStopBits(QSerialPort::OneStop);
        port_.setFlowControl(QSerialPort::NoFlowControl);
        port_.setReadBufferSize(READ_BUFFER_SIZE);
        if (!port_.open(QIODevice::ReadWrite)) {
            // The device opened for us, so a refusal of Qt's is its lock file, held by another
            // program; anything else is Qt's own text.
            const auto text = port_.error() == QSerialPort::PermissionError ? open_failure_text(EBUSY)
                                                                             : port_.errorString().toStdString();
            give_back_own_settings();
            throw Error(text);
        }
        if (const auto unfit = why_unfit()) {
            close();
            throw Error(*unfit);
        }
        low_latency_set_ = set_low_latency(port_, true);
    }

    ~QtSerialLink() override { close(); }

    void write(std::span<const std::uint8_t> bytes) override {
        if (lost_) return;
        const auto* data = reinterpret_cast<const char*>(bytes.data());
        leave_errno_to_qt();
        if (port_.write(data, static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
            return lose();
        while (port_.bytesToWrite() > 0)
            if (!port_.waitForBytesWritten(-1)) return lose();
    }

    std::vector<std::uint8_t> read(std::size_t n) override {
        if (lost_) return {};
        const QDeadlineTimer deadline(READ_TIMEOUT_MS);
        while (available() < n) {
            wake_after(n - available());
            leave_errno_to_qt();
            if (port_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) continue;
            // Qt also gives up without an error of its own when the line hangs up under its wait.
            if (port_.error() != QSerialPort::TimeoutError) {
                lose();
                break;
            }
            // What came too late to wake us may still wait in the driver.
            wake_after(1);
            port_.waitForReadyRead(0);
            break;
        }
        port_.clearError();
        const QByteArray got = port_.read(static_cast<qint64>(n));
        return {got.begin(), got.end()};
    }

    std::vector<std::uint8_t> read_waiting(std::size_t n) override {
        if (lost_) return {};
        leave_errno_to_qt();
        // Takes in what the driver holds, without waiting; its time-out is no failure here.
        if (!port_.waitForReadyRead(0) && port_.error() != QSerialPort::TimeoutError &&
            port_.error() != QSerialPort::NoError)
            lose();
        port_.clearError();
        const QByteArray got = port_.read(static_cast<qint64>(n));
        return {got.begin(), got.end()};
    }

    void discard_input() override {
        if (lost_) return;
        port_.readAll();  // Qt's own buffer, which clear() would not drop on every platform
        leave_errno_to_qt();
        if (!port_.clear(QSerialPort::Input)) lose();
    }

    void set_line(ModemLine line, bool asserted) override {
        if (!lost_ && !set_modem_line(port_, line, asserted)) lost_ = DEVICE_DISCONNECTED;
    }

    void keep_lines_at_close() override { keep_lines_ = true; }

    void close() override {
        if (low_latency_set_ && port_.isOpen()) set_low_latency(port_, false);
        low_latency_set_ = false;
        // Qt's close gives the port its settings back, the hang-up-on-close flag among them,
        // and closes its descriptor; the lines drop only at the device's last close, so a
        // descriptor of our own outlives Qt's and clears that one flag before it goes.
        UniqueFd last(keep_lines_ && port_.isOpen() ? ::fcntl(static_cast<int>(port_.handle()), F_DUPFD_CLOEXEC, 0) : -1);
        port_.close();
        give_back_own_settings();
        if (last) clear_hang_up_on_close(last.get());
        last.reset();
        hold_.reset();
    }

    bool is_open() const override { return port_.isOpen(); }

    std::optional<std::string> lost() const override { return lost_; }

private:
    std::size_t available() const { return static_cast<std::size_t>(port_.bytesAvailable()); }

    // Why the port cannot carry the link as its driver holds it after the open; nothing when it can.
    std::optional<std::string> why_unfit() const {
        termios held{};
        if (::tcgetattr(static_cast<int>(port_.handle()), &held) != 0) return std::strerror(errno);
        return unfit_line_reason(held);
    }

    // Qt gives the line back what it read at its open, which make_qt_change_the_line altered.
    void give_back_own_settings() {
        if (!hold_ || !line_altered_) return;
        ::tcsetattr(hold_.get(), TCSANOW, &own_settings_);
        line_altered_ = false;
    }

    // A reply's bytes come one by one at the line's pace; being woken for each costs more CPU
    // than the bytes are worth. The terminal driver can hold a poll back until a number of
    // bytes (VMIN, with no inter-byte timer) is waiting, so the wait for the rest of a reply
    // ends the moment it is complete, with one wake-up. Where a driver ignores this, the read
    // loop still waits byte by byte.
    void wake_after(std::size_t count) {
        const auto wanted = static_cast<cc_t>(std::clamp<std::size_t>(count, 1, 255));
        if (wanted == wake_count_) return;
        termios settings{};
        const int fd = static_cast<int>(port_.handle());
        if (::tcgetattr(fd, &settings) != 0) return;
        settings.c_cc[VMIN] = wanted;
        settings.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &settings) == 0) wake_count_ = wanted;
    }

    // The one place that decides why a failed read, write or discard lost the line. Called at
    // once after Qt's failing call, whose system error is still in errno: Qt's own texts
    // cannot tell a device gone from another failure, and read "Unknown error" for the end of
    // file that a hung-up line gives.
    void lose() {
        const int error = errno;
        leave_errno_to_qt();
        lost_ = lost_line_reason(error, hung_up(static_cast<int>(port_.handle())));
        port_.clearError();
    }

    std::optional<std::string> lost_;
    UniqueFd hold_;  // the advisory lock on the device, released after the port is closed
    termios own_settings_{};  // the line as it was before we opened it
    bool line_altered_ = false;  // before Qt's open, by make_qt_change_the_line: we owe the undo
    QSerialPort port_;
    cc_t wake_count_ = 0;  // the driver's VMIN as we last set it; Qt opens with 0
    bool low_latency_set_ = false;  // we turned the driver's flag on and owe it the undo
    bool keep_lines_ = false;       // the close must not drop DTR and RTS
};

}  // namespace

std::string lost_line_reason(int error, bool hung_up) {
    // Qt's read of a hung-up line gets an end of file, which carries no system error.
    if (error == 0 || device_gone(error, hung_up)) return DEVICE_DISCONNECTED;
    return std::strerror(error);
}

std::string open_failure_text(int error) {
    switch (error) {
    case EACCES: return "permission denied: add your user to the dialout group";
    case EBUSY: return std::string(PORT_BUSY_REASON);
    default: return std::strerror(error);
    }
}

std::optional<std::string> unfit_line_reason(const termios& line) {
    return unfit_line_reason(HeldLine{baud_of(::cfgetospeed(&line)), data_bits_of(line),
                                      stop_bits_of(line) == 1 ? StopBits::One : StopBits::Two});
}

std::vector<std::string> QtSerialPorts::list() {
    if (auto named = ports_from_environment()) return std::move(*named);
    std::vector<std::string> names;
    for (const auto& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    return names;
}

std::unique_ptr<SerialLink> QtSerialPorts::open(const std::string& name) {
    return std::make_unique<QtSerialLink>(name);
}

}  // namespace tamrixisp
