// The real serial layer and the command-line flasher against tamrixisp_sim on a
// pseudo-terminal.

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <QSerialPort>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "base/line_text.hpp"
#include "bootloader/programmer.hpp"
#include "desktop/port_programmer.hpp"
#include "driver_spy.hpp"
#include "flasher_run.hpp"
#include "left_line.hpp"
#include "pty_sim.hpp"
#include "silent_pty.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::ThrowsMessage;

FlasherRun run_flasher(const std::vector<std::string>& args, const std::vector<std::string>& names) {
    ListedPorts listed(names);
    return testing::run_flasher(args, listed);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SerialLayer, ReadReturnsAtOnceWhenTheBytesAreThereAndShortAfterTheTimeOut) {
    SilentPty far;
    QtSerialPorts ports;
    auto link = ports.open(far.path());
    link->write(Bytes{0x7F, 0x80});
    EXPECT_EQ(far.received(), "\x7F\x80");

    far.send("abc");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->read(3), (Bytes{'a', 'b', 'c'}));
    EXPECT_LT(seconds_since(start), 0.5);  // not the time-out: the bytes were there

    far.send("de");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->read(5), (Bytes{'d', 'e'}));
    EXPECT_GE(seconds_since(start), 0.95);  // the whole second was waited out

    far.send("stale");
    far.wait_until_waiting(5);
    link->discard_input();
    far.send("Z");
    EXPECT_EQ(link->read(1), Bytes{'Z'});
    link->close();
    EXPECT_FALSE(link->is_open());
}

// A device that has stopped reading (a bridge's firmware hung, a line held by flow control)
// takes no byte: the write gives up after its time-out with a reason of its own, and the
// close that follows does not wait for the bytes that never went.
TEST(SerialLayer, AWriteOfWhichNoByteIsTakenLosesTheLineAfterItsTimeOut) {
    SilentPty far;
    auto link = QtSerialPorts().open(far.path());
    far.stop_output();
    auto start = std::chrono::steady_clock::now();
    link->write(Bytes{0x7F});
    const double waited = seconds_since(start);
    EXPECT_EQ(link->lost(), DEVICE_TOOK_NO_DATA);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.0);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(link->read(1).empty());
    link->write(Bytes{0x7F});
    link->close();
    EXPECT_LT(seconds_since(start), 0.5) << "a lost line waits no more";
    EXPECT_EQ(far.received(), "");
    EXPECT_NO_THROW(QtSerialPorts().open(far.path())) << "the port was left in use";
}

// In discovery such a port is one more that is passed over, with why, and the next is tried.
TEST(SerialLayer, APortThatTakesNoDataIsPassedOverWithItsReason) {
    SilentPty stalled;
    stalled.stop_output();
    SimProcess sim;
    TempDir files;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_flasher({"-e"}, {stalled.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "INFO: Lost " + stalled.path() + " while probing it (the device took no data for 1 s)\n"
                     "ERROR: No MCU in boot mode found!\n");
    EXPECT_LT(seconds_since(start), 3.0);
    r = run_flasher({"-e"}, {stalled.path(), sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via " + sim.path() + "."));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

// A stop that comes while such a write waits ends the run with the stopped line, not the
// lost one, within the write's time-out.
TEST(SerialLayer, AStopDuringAWriteNoByteOfWhichIsTakenIsSaidAsTheStop) {
    SilentPty stalled;
    stalled.stop_output();
    ListedPorts ports({stalled.path()});
    StopFlag stop = false;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { Programmer::connect(ports, system_clock(), {.stop = &stop}); },
                ThrowsMessage<Error>("Stopped: the chip is unchanged"));
    stopper.join();
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(SerialLayer, OpeningAMissingDeviceFailsWithThePlatformText) {
    QtSerialPorts ports;
    try {
        ports.open("/dev/tamrixisp-no-such-port");
        FAIL() << "opened a missing device";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
}

// A read or a write that fails is the one path that loses the line: a device gone (EIO, ENXIO,
// ENODEV, as a converter pulled out reports it before its line has hung up) is said so, any
// other failure in the system's own words, and never as Qt's "Unknown error". The end of file
// of a line that has hung up is the other way a loss is met (tests/test_lost_line.cpp).
struct FailedTransfer {
    const char* name;
    bool write;  // else the read of the reply fails
    int error;
    std::string reason;
};

void PrintTo(const FailedTransfer& c, std::ostream* os) { *os << c.name; }

class DriverFailure : public ::testing::TestWithParam<FailedTransfer> {};

TEST_P(DriverFailure, LosesTheLineWithItsReason) {
    const auto& c = GetParam();
    SimProcess sim;
    ListedPorts ports({sim.path()});
    const auto isp = Programmer::connect(ports);
    {
        DriverSpy spy(sim.path());
        if (c.write)
            spy.fail_writes_with(c.error);
        else
            spy.fail_reads_with(c.error);
        EXPECT_THAT([&] { isp->readinfo(); },
                    ThrowsMessage<Error>("Lost " + sim.path() + " during the connection (" + c.reason +
                                         "): the chip is unchanged"));
        EXPECT_NO_THROW(isp->close());
    }
    EXPECT_NO_THROW(QtSerialPorts().open(sim.path())) << "the port was left in use";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DriverFailure,
    ::testing::Values(FailedTransfer{"read_eio", false, EIO, DEVICE_DISCONNECTED},
                      FailedTransfer{"read_enxio", false, ENXIO, DEVICE_DISCONNECTED},
                      FailedTransfer{"read_enodev", false, ENODEV, DEVICE_DISCONNECTED},
                      FailedTransfer{"read_other", false, EOVERFLOW, std::strerror(EOVERFLOW)},
                      FailedTransfer{"write_eio", true, EIO, DEVICE_DISCONNECTED},
                      FailedTransfer{"write_other", true, ENOSPC, std::strerror(ENOSPC)}),
    [](const auto& info) { return info.param.name; });

TEST(LostLineReason, DeviceGoneOrTheSystemsOwnText) {
    EXPECT_EQ(lost_line_reason(EIO, false), DEVICE_DISCONNECTED);
    EXPECT_EQ(lost_line_reason(ENXIO, false), DEVICE_DISCONNECTED);
    EXPECT_EQ(lost_line_reason(ENODEV, false), DEVICE_DISCONNECTED);
    EXPECT_EQ(lost_line_reason(0, false), DEVICE_DISCONNECTED);  // the end of file of a hung-up line
    EXPECT_EQ(lost_line_reason(EINVAL, true), DEVICE_DISCONNECTED);
    EXPECT_EQ(lost_line_reason(EINVAL, false), "Invalid argument");
}

TEST(SerialPty, DiscoverySkipsMissingAndSilentPortsAndFlashesARawImage) {
    SimProcess sim;
    SilentPty silent;
    TempDir files;
    const auto data = pattern(1000);
    const auto path = files.write("app.bin", data);
    const auto r = run_flasher({"-f", path}, {"/dev/tamrixisp-no-such-port", silent.path(), sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via " + sim.path() + ".\n"));
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 1000 bytes written and verified.\nDONE.\n"));
    EXPECT_EQ(silent.received(), "\x7F\x7F");  // the second byte after the first met silence
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "0x08000000");
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
}

TEST(SerialPty, FlashesAHexImageOnALockedChipAndLocksItAgain) {
    SimProcess sim({"--locked", "--basic-erase"});
    TempDir files;
    const auto low = pattern(300, 3), high = pattern(40, 4);
    const auto path = files.write("app.hex", hex_text({{ST_FLASH_ADDR, low}, {ST_FLASH_ADDR + 0x10000, high}}));
    const auto r = run_flasher({"-x", path, "-l"}, {sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Chip is locked, unlocking and erasing ...\nSUCCESS: Chip is unlocked and erased.\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 340 bytes written and verified.\nLocking chip ...\n"));
    EXPECT_THAT(r.out, EndsWith("INFO: A power-on reset may need to be performed.\nDONE.\n"));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("locked"), "1");
    EXPECT_EQ(report.at("gos"), "");
    const auto flash = sim.flash();
    EXPECT_TRUE(std::equal(low.begin(), low.end(), flash.begin()));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), flash.begin() + 0x10000));
}

TEST(SerialPty, RefusedBlockEndsTheRunWithoutStartingTheChip) {
    SimProcess sim({"--fault", "WriteData:Nack:2"});
    TempDir files;
    const auto r = run_flasher({"-f", files.write("app.bin", pattern(1000))}, {sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Failed to write to address 0x08000200!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    EXPECT_EQ(sim.stop().at("gos"), "");
}

TEST(SerialPty, DeviceVanishingMidTransferEndsWithTheLostLine) {
    SimProcess sim({"--fault", "WriteData:Vanish:1"});
    TempDir files;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_flasher({"-f", files.write("app.bin", pattern(1000))}, {sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Lost " + sim.path() +
                         " during the write (the device was disconnected): the chip is erased and holds only part of "
                         "the firmware; it was not started!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    EXPECT_LT(seconds_since(start), 10.0);  // bounded by the read time-outs, not a hang
}

TEST(SerialPty, NoChipOnAnyPort) {
    SilentPty silent;
    const auto r = run_flasher({"-e"}, {silent.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "INFO: No answer on " + silent.path() +
                         ": not in boot mode, not powered, TX and RX swapped, or the wrong port\n"
                         "ERROR: No MCU in boot mode found!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS")));
}

// Bytes waiting in the terminal driver when the port is opened (0x79 first) never pass for the
// answer to the sync, in discovery and in the window's retry loop.
TEST(SerialPty, BytesWaitingBeforeTheSyncNeverPassForAChip) {
    SilentPty chatty;
    termios raw = chatty.line();
    ::cfmakeraw(&raw);  // as a program that talked to the device left it: no echo of what came
    chatty.set_line(raw);
    chatty.send(PROMPT_SAYING_YES);
    const auto r = run_flasher({"-e"}, {chatty.path()});
    EXPECT_EQ(r.status, 1);
    // The prompt came before the sync and was dropped: what the port did with the sync is silence.
    EXPECT_EQ(r.err, "INFO: No answer on " + chatty.path() +
                         ": not in boot mode, not powered, TX and RX swapped, or the wrong port\n"
                         "ERROR: No MCU in boot mode found!\n");
    EXPECT_EQ(chatty.received(), "\x7F\x7F");

    chatty.send(PROMPT_SAYING_YES);
    QtSerialPorts ports;
    EXPECT_THAT([&] { PortProgrammer::connect(ports, system_clock(), chatty.path()); },
                ::testing::ThrowsMessage<Error>("No MCU in boot mode found on " + chatty.path()));
    EXPECT_EQ(chatty.received(), "\x7F\x7F");
}

// What a pseudo-terminal keeps of the settings: speed, stop bits, flow control.
void expect_our_speed_stop_bits_and_flow(const termios& line) {
    EXPECT_EQ(::cfgetospeed(&line), B230400);
    EXPECT_EQ(::cfgetispeed(&line), B230400);
    EXPECT_EQ(line.c_cflag & CSTOPB, 0u) << "two stop bits";
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u) << "hardware flow control";
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u) << "software flow control";
}

TEST(LinkSettings, FarEndSeesThemAndGetsItsOwnBackAtClose) {
    SilentPty far;
    // As another program might have left the line: none of it ours.
    termios foreign = far.line();
    ::cfsetspeed(&foreign, B9600);
    foreign.c_cflag |= CSTOPB | CRTSCTS;
    foreign.c_iflag |= IXON | IXOFF;
    far.set_line(foreign);

    QtSerialPorts ports;
    auto link = ports.open(far.path());
    expect_our_speed_stop_bits_and_flow(far.line());
    link->close();
    const termios after = far.line();
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

// A pseudo-terminal forces 8 data bits without parity, so this looks at the request.
TEST(LinkSettings, DriverIsAskedForEightDataBitsAndEvenParity) {
    SilentPty far;
    DriverSpy spy(far.path());
    QtSerialPorts ports;
    auto link = ports.open(far.path());
    ASSERT_FALSE(spy.settings_requested().empty());
    const termios asked = spy.settings_requested().back();
    EXPECT_EQ(asked.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(asked.c_cflag & PARENB, 0u) << "no parity";
    EXPECT_EQ(asked.c_cflag & PARODD, 0u) << "odd parity";
    expect_our_speed_stop_bits_and_flow(asked);
}

// What the driver holds after the open decides: speed, data bits and stop bits, not parity.
TEST(LinkSettings, APortIsUnfitWhenItsDriverHoldsAnotherSpeedOrFrame) {
    termios ours{};
    ::cfmakeraw(&ours);
    ::cfsetspeed(&ours, B230400);
    ours.c_cflag = (ours.c_cflag & ~(CSIZE | CSTOPB)) | CS8 | PARENB;
    const auto with = [&](auto change) {
        termios line = ours;
        change(line);
        return line;
    };
    const std::string SPEED = ": its UART cannot make the link's speed";
    const std::string FRAME = ": its driver cannot make the link's frame";
    const std::vector<std::pair<termios, std::optional<std::string>>> cases{
        {ours, std::nullopt},
        {with([](termios& l) { l.c_cflag &= ~PARENB; }), std::nullopt},  // a pseudo-terminal's parity
        {with([](termios& l) { l.c_cflag |= PARODD; }), std::nullopt},
        {with([](termios& l) { ::cfsetspeed(&l, B9600); }), "runs at 9600 baud, not 230400" + SPEED},
        {with([](termios& l) { ::cfsetspeed(&l, B115200); }), "runs at 115200 baud, not 230400" + SPEED},
        {with([](termios& l) { ::cfsetspeed(&l, B460800); }), "runs at 460800 baud, not 230400" + SPEED},
        {with([](termios& l) { ::cfsetspeed(&l, B0); }), "runs at another speed, not 230400" + SPEED},
        {with([](termios& l) { l.c_cflag = (l.c_cflag & ~CSIZE) | CS7; }), "runs with 7 data bits, not 8" + FRAME},
        {with([](termios& l) { l.c_cflag |= CSTOPB; }), "runs with 2 stop bits, not 1" + FRAME},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(unfit_line_reason(line), expected) << describe_line(line);
}

// A PC's built-in UART with its 115200 base: its driver takes 230400 without an error and
// falls back to 9600. Such a port is closed again and named with the reason, in discovery's
// list of unopenable ports and in the window's open of the chosen port; and it is given its
// own settings back.
TEST(LinkSettings, APortLeftAtAnotherSpeedByItsDriverIsClosedAndNamedWithTheReason) {
    const std::string REASON = "runs at 9600 baud, not 230400: its UART cannot make the link's speed";
    SilentPty far;
    const termios before = far.line();
    DriverSpy spy(far.path());
    spy.hold_speed(B9600);

    const auto r = run_flasher({"-e"}, {far.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "INFO: Cannot open " + far.path() + ": " + REASON + "\nERROR: No MCU in boot mode found!\n");
    EXPECT_EQ(far.received(), "") << "probed at the wrong speed";
    EXPECT_EQ(::cfgetospeed(&spy.settings_requested().back()), ::cfgetospeed(&before));

    ListedPorts ports({far.path()});
    try {
        PortProgrammer::connect(ports, system_clock(), far.path());
        FAIL() << "opened a port at the wrong speed";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open " + far.path() + " (" + REASON + ")");
    }
}

// A port as a killed run of ours left it (left_line.hpp), at our speed and at another.
class LeftBehind : public ::testing::TestWithParam<speed_t> {};

TEST_P(LeftBehind, APortAsAKilledRunLeftItOpensFlashesAndGetsItsSettingsBack) {
    SimProcess sim;
    UniqueFd line(::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(line);
    const termios preset = left_by_a_killed_run(GetParam());
    ASSERT_EQ(::tcsetattr(line.get(), TCSANOW, &preset), 0);
    termios left{};
    ::tcgetattr(line.get(), &left);

    TempDir files;
    const auto data = pattern(700);
    const auto r = run_flasher({"-f", files.write("app.bin", data)}, {sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 700 bytes written and verified.\nDONE.\n"));
    expect_flashed_and_line_given_back(line.get(), left, sim, data);
}

INSTANTIATE_TEST_SUITE_P(Speeds, LeftBehind, ::testing::Values(B230400, B9600),
                         [](const auto& info) { return info.param == B230400 ? "at_230400" : "at_9600"; });

// A driver's own bit next to ours, which the undo must keep.
constexpr int OTHER_FLAG = ASYNC_SKIP_TEST;

struct LetGo {
    const char* name;
    std::vector<std::string> sim_args;  // a simulated chip with these options; none: a silent line
    bool with_chip;
    // Opens the port at `path` through the real serial layer and lets it go.
    void (*open_and_let_go)(const std::string& path);
};

void PrintTo(const LetGo& c, std::ostream* os) { *os << c.name; }

class LowLatency : public ::testing::TestWithParam<LetGo> {};

TEST_P(LowLatency, IsTurnedOnAtOpenAndOffAgainHoweverThePortIsLetGo) {
    const auto& c = GetParam();
    std::optional<SimProcess> sim;
    std::optional<SilentPty> silent;
    if (c.with_chip)
        sim.emplace(c.sim_args);
    else
        silent.emplace();
    const std::string path = sim ? sim->path() : silent->path();
    DriverSpy spy(path, OTHER_FLAG);
    c.open_and_let_go(path);
    EXPECT_THAT(spy.serial_flags_written(), ::testing::ElementsAre(OTHER_FLAG | ASYNC_LOW_LATENCY, OTHER_FLAG));
    EXPECT_EQ(spy.serial_flags(), OTHER_FLAG);
}

void connect_expecting_failure(const std::string& path) {
    ListedPorts listed({path});
    EXPECT_THROW(Programmer::connect(listed), Error);
}

// The system's clock, with a stop asked for as the erase's pause begins, as a Ctrl-C then would.
class StopInThePause final : public Clock {
public:
    double now() override { return system_clock().now(); }
    void sleep(double seconds) override {
        stop = true;
        system_clock().sleep(seconds);
    }
    StopFlag stop = false;
};

void stop_in_the_erase_pause(const std::string& path) {
    ListedPorts listed({path});
    StopInThePause clock;
    std::ostringstream out, err;
    TempDir files;
    EXPECT_EQ(_main({"-f", files.write("app.bin", pattern(300))}, {listed, clock, out, err, false, &clock.stop}), 1);
    EXPECT_EQ(err.str(), "ERROR: Stopped: the chip is erased and holds no firmware; it was not started!\n");
}

void flash_expecting(const std::string& path, int status) {
    TempDir files;
    const auto r = run_flasher({"-f", files.write("app.bin", pattern(300))}, {path});
    EXPECT_EQ(r.status, status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LowLatency,
    ::testing::Values(
        LetGo{"closed", {}, false,
              [](const std::string& path) {
                  QtSerialPorts ports;
                  ports.open(path)->close();
              }},
        LetGo{"destroyed", {}, false,
              [](const std::string& path) {
                  QtSerialPorts ports;
                  ports.open(path).reset();
              }},
        LetGo{"rejected_by_discovery", {}, false, connect_expecting_failure},
        LetGo{"failed_during_discovery", {"--fault", "Sync:Vanish:0"}, true, connect_expecting_failure},
        LetGo{"closed_after_an_error", {"--fault", "WriteData:Nack:0"}, true,
              [](const std::string& path) { flash_expecting(path, 1); }},
        LetGo{"started_after_a_flash", {}, true, [](const std::string& path) { flash_expecting(path, 0); }},
        LetGo{"stopped_in_the_erase_pause", {}, true, stop_in_the_erase_pause}),
    [](const auto& info) { return info.param.name; });

TEST(LowLatency, FlagAlreadyOnIsLeftAlone) {
    SilentPty far;
    DriverSpy spy(far.path(), OTHER_FLAG | ASYNC_LOW_LATENCY);
    QtSerialPorts ports;
    ports.open(far.path())->close();
    EXPECT_THAT(spy.serial_flags_written(), IsEmpty());
    EXPECT_EQ(spy.serial_flags(), OTHER_FLAG | ASYNC_LOW_LATENCY);
}

const std::string DENIED = "permission denied: add your user to the dialout group";
const std::string BUSY = "busy: another program, such as a modem manager or a terminal, holds it";

TEST(OpenFailure, TextSaysWhatToDoForTheErrorsOfTheOpen) {
    const std::vector<std::pair<int, std::string>> cases{
        {EACCES, DENIED},
        {EBUSY, BUSY},
        {ENOENT, "No such file or directory"},
        {EIO, "Input/output error"},
        {ENXIO, "No such device or address"},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(open_failure_text(error), expected) << expected;
}

// Another Qt program holds the port: for root under Qt's lock file alone (no advisory lock,
// and Qt's exclusive mode does not stop root), which only Qt knows; for anyone else also
// under the exclusive mode, which our own open meets. Busy either way.
TEST(OpenFailure, APortAnotherQtProgramHoldsIsBusy) {
    SilentPty far;
    QSerialPort other(QString::fromStdString(far.path()));
    ASSERT_TRUE(other.open(QIODevice::ReadWrite)) << other.errorString().toStdString();
    const auto r = run_flasher({"-e"}, {far.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "INFO: Cannot open " + far.path() + ": " + BUSY + "\nERROR: No MCU in boot mode found!\n");
}

// The far end of a pseudo-terminal that only root may open.
class DeniedPty : public SilentPty {
public:
    DeniedPty() { ::chmod(path().c_str(), 0); }
};

// The far end of a pseudo-terminal that another descriptor holds in exclusive mode.
class ExclusivePty : public SilentPty {
public:
    ExclusivePty() : holder_(::open(path().c_str(), O_RDWR | O_NOCTTY)) {
        ::ioctl(holder_.get(), TIOCEXCL);
        ::chmod(path().c_str(), 0666);  // so that only the exclusive mode stands in the way
    }

private:
    UniqueFd holder_;
};

// Runs the flasher in a child process without root's right to open any device, and returns
// its exit status and its error stream.
std::pair<int, std::string> run_flasher_unprivileged(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& names) {
    constexpr uid_t NOBODY = 65534;
    int fds[2];
    if (::pipe(fds) != 0) return {-1, "pipe failed"};
    UniqueFd from_child(fds[0]), to_parent(fds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        from_child.reset();
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(100);
        const auto r = run_flasher(args, names);
        [[maybe_unused]] const auto written = ::write(to_parent.get(), r.err.data(), r.err.size());
        ::_exit(r.status);
    }
    to_parent.reset();
    std::string err;
    char buffer[512];
    for (ssize_t n; (n = ::read(from_child.get(), buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(OpenFailure, EachUnopenablePortIsNamedWithItsReasonWhenNoChipIsFound) {
    DeniedPty denied;
    ExclusivePty exclusive;
    SilentPty held_far;
    ::chmod(held_far.path().c_str(), 0666);  // so that only the holder stands in the way, not a denial
    QtSerialPorts ports;
    const auto held = ports.open(held_far.path());  // under our advisory lock from here on
    const std::string missing = "/dev/tamrixisp-no-such-port";

    const auto [status, err] = run_flasher_unprivileged({"-e"}, {denied.path(), exclusive.path(), held_far.path(), missing});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "INFO: Cannot open " + denied.path() + ": " + DENIED + "\n" +
                       "INFO: Cannot open " + exclusive.path() + ": " + BUSY + "\n" +
                       "INFO: Cannot open " + held_far.path() + ": " + BUSY + "\n" +
                       "INFO: Cannot open " + missing + ": No such file or directory\n" +
                       "ERROR: No MCU in boot mode found!\n");
}

// A port that another flasher holds is busy for every later one, root included (Qt's exclusive
// mode does not stop root), and also when it is named by another path, as a /dev/serial/by-id
// link names a converter (Qt's lock file is named after the path as spelled). Once let go, the
// same link reaches the chip.
TEST(OpenFailure, APortAnotherFlasherHoldsIsBusyUnderEveryNameUntilLetGo) {
    SimProcess sim;
    QtSerialPorts ports;
    auto held = ports.open(sim.path());
    TempDir files;
    const auto link = files.path("by-id-link");
    std::filesystem::create_symlink(sim.path(), link);
    for (const auto& name : {sim.path(), link}) {
        const auto r = run_flasher({"-e"}, {name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "INFO: Cannot open " + name + ": " + BUSY + "\nERROR: No MCU in boot mode found!\n");
    }
    held->close();
    const auto r = run_flasher({"-e"}, {link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

}  // namespace
}  // namespace tamrixisp::testing
