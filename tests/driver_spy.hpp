#pragma once
// What the serial layer asks of the terminal driver for one device. The test executable
// defines tcgetattr, tcsetattr, ioctl, read and write itself (driver_spy.cpp); the executable's
// definitions come before the C library's for Qt too, so every request passes the spy on
// its way there.

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

namespace tamrixisp::testing {

// One spy at a time, on the test's thread.
class DriverSpy {
public:
    // Watches the device at `path`, and answers tcgetattr for it with the settings last
    // asked for, as a serial driver would. Given serial_flags, it also answers TIOCGSERIAL
    // and TIOCSSERIAL for that device as a serial driver holding these flags would, where
    // a pseudo-terminal refuses both.
    explicit DriverSpy(const std::string& path, std::optional<int> serial_flags = std::nullopt);
    ~DriverSpy();
    DriverSpy(const DriverSpy&) = delete;
    DriverSpy& operator=(const DriverSpy&) = delete;

    // From now on tcgetattr answers with `speed` whatever was asked, as a driver does whose
    // UART cannot make the speed asked for.
    void hold_speed(speed_t speed) { held_speed_ = speed; }
    std::optional<speed_t> held_speed() const { return held_speed_; }

    // From now on every read, or every write, of the device fails with the system error
    // `error`, as a driver's does when its device has gone (EIO, ENXIO, ENODEV) or for
    // another reason.
    void fail_reads_with(int error) { read_error_ = error; }
    void fail_writes_with(int error) { write_error_ = error; }
    int read_error() const { return read_error_; }
    int write_error() const { return write_error_; }

    // Every termios asked for with tcsetattr, in order.
    const std::vector<termios>& settings_requested() const { return settings_; }
    // The flags the played driver holds now, and each set of flags written to it.
    int serial_flags() const { return serial_flags_.value_or(0); }
    const std::vector<int>& serial_flags_written() const { return flags_written_; }

    // Used by the definitions in driver_spy.cpp.
    static DriverSpy* watching(int fd);
    void record(const termios& settings) { settings_.push_back(settings); }
    bool plays_serial_driver() const { return serial_flags_.has_value(); }
    void write_serial_flags(int flags);

private:
    dev_t device_;
    std::optional<int> serial_flags_;
    std::vector<termios> settings_;
    std::vector<int> flags_written_;
    std::optional<speed_t> held_speed_;
    int read_error_ = 0;
    int write_error_ = 0;
};

}  // namespace tamrixisp::testing
