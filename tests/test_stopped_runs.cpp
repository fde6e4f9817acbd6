// Runs stopped part-way (Ctrl-C, SIGTERM, a closed window): each stops between two
// exchanges with the chip, never inside a frame, says what it leaves on the chip, never
// starts the firmware, and gives the port back. In-process on the virtual clock, and the
// shipped program against tamrixisp_sim, signalled at the step the simulator announces; and
// the run after one that was stopped or failed, which finds the chip still in session.

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "desktop/port_programmer.hpp"
#include "flasher_run.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What a stopped run says it leaves on the chip, as the user reads it.
constexpr const char* UNCHANGED = "Stopped: the chip is unchanged";
constexpr const char* ERASED = "Stopped: the chip is erased and holds no firmware; it was not started";
constexpr const char* PARTLY_WRITTEN =
    "Stopped during the write: the chip is erased and holds only part of the firmware; it was not started";
constexpr const char* VERIFYING =
    "Stopped during the verify: the firmware is written but not verified; it was not started";
constexpr const char* VERIFIED = "Stopped: the firmware is written and verified; it was not started";

std::string error_line(const char* text) { return std::string("ERROR: ") + text + "!\n"; }

// A step of the chip and its occurrence, at which the stop flag is set as the chip answers
// it, as a signal arriving during that exchange would.
struct StopAt {
    const char* name;
    bool locked;  // the chip starts read-protected
    Step step;
    int nth;
    const char* text;  // what the error line must say
};

void PrintTo(const StopAt& c, std::ostream* os) { *os << c.name; }

class StopFlagInProcess : public ::testing::TestWithParam<StopAt> {};

TEST_P(StopFlagInProcess, StopsAtTheNextExchangeWithItsTextAndNoGo) {
    const auto& c = GetParam();
    StopFlag stop = false;
    ChipConfig config;
    config.locked = c.locked;
    config.on_step = [&](Step step, int nth) {
        if (step == c.step && nth == c.nth) stop = true;
    };
    SimBench bench(config);
    TempDir files;
    const auto image = files.write("app.bin", pattern(3000));  // 12 blocks
    std::ostringstream out, err;
    const int status = _main({"-f", image}, {bench.ports, bench.clock, out, err, false, &stop});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), error_line(c.text));
    EXPECT_THAT(out.str(), Not(HasSubstr("DONE.")));
    EXPECT_THAT(bench.chip.gos(), IsEmpty());
    EXPECT_TRUE(bench.chip.between_frames()) << wire_text(bench.chip);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopFlagInProcess,
    ::testing::Values(StopAt{"at_sync", false, Step::Sync, 0, UNCHANGED},
                      StopAt{"at_get_id", false, Step::GetId, 0, UNCHANGED},
                      StopAt{"at_option_read", false, Step::ReadData, 0, UNCHANGED},
                      StopAt{"in_erase_pause", false, Step::EraseDone, 0, ERASED},
                      StopAt{"at_unlock", true, Step::UnlockDone, 0, ERASED},
                      StopAt{"at_first_write_block", false, Step::WriteData, 0, PARTLY_WRITTEN},
                      StopAt{"at_a_write_block", false, Step::WriteData, 5, PARTLY_WRITTEN},
                      StopAt{"at_last_write_block", false, Step::WriteData, 11, VERIFYING},
                      StopAt{"in_verify", false, Step::ReadData, 4, VERIFYING},
                      StopAt{"at_last_verify_block", false, Step::ReadData, 12, VERIFIED}),
    [](const auto& info) { return info.param.name; });

// A stop before the run has sent a byte ends it at the first attempt: the port that
// discovery opened is let go again, and nothing reached the line.
TEST(StopFlag, SetBeforeTheRunSendsNothing) {
    StopFlag stop = true;
    SimBench bench;
    std::ostringstream out, err;
    EXPECT_EQ(_main({"-e"}, {bench.ports, bench.clock, out, err, false, &stop}), 1);
    EXPECT_EQ(err.str(), error_line(UNCHANGED));
    EXPECT_THAT(bench.chip.host_bytes(), IsEmpty());
    EXPECT_EQ(bench.ports.opens(SIM_PORT), 1);
}

// An Intel HEX image is verified a segment at a time: after the first segment's last block
// the image is not verified yet, after the last segment's it is.
TEST(StopFlag, EachSegmentsVerifyTakesVerifiedBack) {
    for (const auto& [nth, text] : {std::pair{1, VERIFYING}, std::pair{3, VERIFIED}}) {
        StopFlag stop = false;
        ChipConfig config;
        config.on_step = [&, nth = nth](Step step, int at) {
            if (step == Step::ReadData && at == nth) stop = true;  // 0 is the option read
        };
        SimBench bench(config);
        TempDir files;
        const auto image = files.write("app.hex", hex_text({{ST_FLASH_ADDR, pattern(256)},
                                                           {ST_FLASH_ADDR + 0x4000, pattern(512, 2)}}));
        std::ostringstream out, err;
        EXPECT_EQ(_main({"-x", image}, {bench.ports, bench.clock, out, err, false, &stop}), 1);
        EXPECT_EQ(err.str(), error_line(text)) << nth;
        EXPECT_THAT(bench.chip.gos(), IsEmpty());
    }
}

// A clock whose every reading after the first `readings` sets the stop flag.
class StoppingClock final : public Clock {
public:
    StoppingClock(Clock& inner, StopFlag& stop, int readings) : inner_(inner), stop_(stop), left_(readings) {}
    double now() override {
        if (--left_ < 0) stop_ = true;
        return inner_.now();
    }
    void sleep(double seconds) override { inner_.sleep(seconds); }

private:
    Clock& inner_;
    StopFlag& stop_;
    int left_;
};

// The window's retry loop on a silent line, which never gives up with an infinite retry
// time, ends at the next attempt once asked to stop.
TEST(StopFlag, EndsTheRetriedSynchronisation) {
    sim::VirtualClock virtual_clock;
    sim::SimPorts ports(virtual_clock);
    ports.add_silent(SIM_PORT);
    StopFlag stop = false;
    StoppingClock clock(virtual_clock, stop, 3);  // the deadline and two failed attempts
    const double start = virtual_clock.now();
    try {
        PortProgrammer::connect(ports, clock, SIM_PORT,
                                {.stop = &stop, .retry_timeout = std::numeric_limits<double>::infinity()});
        ADD_FAILURE() << "connected to a silent line";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), UNCHANGED);
    }
    EXPECT_DOUBLE_EQ(virtual_clock.now() - start, 6.0);  // three attempts of two time-outs each
}

termios line_settings(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) throw Error("tcgetattr failed");
    return settings;
}

void expect_same_line(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0) << "control characters, VMIN, VTIME";
}

struct Signalled {
    const char* name;
    int signal;
    const char* notice;  // the simulator's --notify, at which the test signals
    const char* text;
};

void PrintTo(const Signalled& c, std::ostream* os) { *os << c.name; }

class SignalledProgram : public ::testing::TestWithParam<Signalled> {};

TEST_P(SignalledProgram, StopsBetweenExchangesSaysSoAndDiesByTheSignal) {
    const auto& c = GetParam();
    // Paced like the real line, so that 16 KiB take some 0.8 s each way and the signal lands
    // well inside the phase it is aimed at.
    SimProcess sim({"--baud", "230400", "--notify", c.notice});
    const UniqueFd line(::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(line) << sim.path();
    const termios before = line_settings(line.get());
    TempDir files;
    const auto image = files.write("app.bin", pattern(16 * 1024));

    Program program(TAMRIXISP_CLI_PATH);
    const pid_t pid = program.start({"-f", image}, sim.path(), {Stream::Null, Stream::Captured, Stream::Terminal, "xterm"});
    sim.wait_for(c.notice);
    ::kill(pid, c.signal);
    const auto r = program.finish();

    EXPECT_EQ(r.signal, c.signal) << "status " << r.status;
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    // The display is erased before the error line, and nothing stands after it.
    EXPECT_THAT(r.terminal, EndsWith(ERASE + error_line(c.text))) << r.terminal;
    EXPECT_EQ(without_display(r.terminal), error_line(c.text));
    // Read while the simulator still holds the far end, whose going hangs the line up.
    expect_same_line(before, line_settings(line.get()));
    EXPECT_EQ(::flock(line.get(), LOCK_EX | LOCK_NB), 0) << "the flasher still holds the port";
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "");
    EXPECT_EQ(report.at("frames_whole"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalledProgram,
    ::testing::Values(Signalled{"sigint_at_a_write_block", SIGINT, "WriteData:5", PARTLY_WRITTEN},
                      Signalled{"sigterm_at_a_write_block", SIGTERM, "WriteData:5", PARTLY_WRITTEN},
                      Signalled{"sigint_in_the_erase_pause", SIGINT, "EraseDone:0", ERASED},
                      Signalled{"sigterm_in_the_erase_pause", SIGTERM, "EraseDone:0", ERASED},
                      Signalled{"sigint_in_the_verify", SIGINT, "ReadData:5", VERIFYING},
                      Signalled{"sigterm_in_the_verify", SIGTERM, "ReadData:5", VERIFYING}),
    [](const auto& info) { return info.param.name; });

// How an earlier run of the shipped program left the simulated chip: stopped by SIGTERM at
// a write block, or ended by a block the chip refused. Either way between two exchanges, so
// that the chip's bootloader is still in session.
struct LeftBy {
    const char* name;
    std::vector<std::string> sim_args;
    bool signalled;  // SIGTERM at the chip's notice
    std::string error_line;
};

void PrintTo(const LeftBy& c, std::ostream* os) { *os << c.name; }

class LeftInSession : public ::testing::TestWithParam<LeftBy> {};

// The next run needs no reset: it finds the bootloader by the refusal of its second
// synchronisation byte, says so after the connection line, and flashes the chip.
TEST_P(LeftInSession, TheNextRunFindsTheChipSaysSoAndFlashesIt) {
    const auto& c = GetParam();
    SimProcess sim(c.sim_args);
    TempDir files;
    const auto data = pattern(16 * 1024);
    const auto image = files.write("app.bin", data);

    Program earlier(TAMRIXISP_CLI_PATH);
    const pid_t pid = earlier.start({"-f", image}, sim.path(), {});
    if (c.signalled) {
        sim.wait_for("WriteData:5");
        ::kill(pid, SIGTERM);
    }
    const auto first = earlier.finish();
    EXPECT_EQ(first.err, c.error_line);

    const auto r = Program(TAMRIXISP_CLI_PATH).run({"-f", image}, sim.path(), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(r.out, ::testing::StartsWith("Connecting to MCU via USB-to-serial converter ...\n"
                                             "SUCCESS: Connection established via " +
                                             sim.path() + ".\nINFO: " + sim.path() +
                                             ": a bootloader still in session from an earlier run.\n"
                                             "Getting chip info ...\nSUCCESS: Found TAMRIX with bootloader v3.1.\n"));
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 16384 bytes written and verified.\nDONE.\n"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftInSession,
    ::testing::Values(LeftBy{"stopped_run", {"--baud", "230400", "--notify", "WriteData:5"}, true,
                             error_line(PARTLY_WRITTEN)},
                      LeftBy{"refused_block", {"--fault", "WriteData:Nack:1"}, false,
                             "ERROR: Failed to write to address 0x08000100!\n"}),
    [](const auto& info) { return info.param.name; });

// Whether `signal` is in the process's signal mask `field` of /proc ("SigCgt:", say).
bool in_mask(pid_t pid, const std::string& field, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// Whether the process has a handler of its own for `signal`.
bool catches(pid_t pid, int signal) { return in_mask(pid, "SigCgt:", signal); }

// Whether a `signal` sent to the process waits for it still.
bool pending(pid_t pid, int signal) { return in_mask(pid, "ShdPnd:", signal); }

// The shipped flasher flashing a simulated chip, caught as it waits out the erase pause of
// 1 s.
struct InTheErasePause {
    InTheErasePause() { sim.wait_for("EraseDone:0"); }

    SimProcess sim{{"--notify", "EraseDone:0"}};
    TempDir files;
    Program program{TAMRIXISP_CLI_PATH};
    const pid_t pid = program.start({"-f", files.write("app.bin", pattern(3000))}, sim.path(), {});
};

// The first Ctrl-C's handler gives the signal back to its default action, so that a second
// one, when the user will not wait, ends the process at once.
TEST(SignalledProgram, ASecondSigintEndsTheProcessAtOnce) {
    InTheErasePause run;
    ASSERT_TRUE(catches(run.pid, SIGINT));
    ::kill(run.pid, SIGINT);
    while (catches(run.pid, SIGINT)) std::this_thread::yield();  // the handler has run
    ::kill(run.pid, SIGINT);
    const auto r = run.program.finish();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_THAT(r.err, Not(HasSubstr("ERROR"))) << "the first stop was not waited for";
}

// A SIGTERM to a process group reaches the flasher twice when a script in the group passes
// it on as well (tamrixisp_boards does, as its flashers ignore Ctrl-C): the second is the
// same stop, between two exchanges, with its stopped line, not a death inside a frame.
TEST(SignalledProgram, ASecondSigtermIsTheSameStop) {
    InTheErasePause run;
    ::kill(run.pid, SIGTERM);
    while (pending(run.pid, SIGTERM)) std::this_thread::yield();  // the handler has run
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    ::kill(run.pid, SIGTERM);
    const auto r = run.program.finish();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.err, error_line(ERASED));
    const auto report = run.sim.stop();
    EXPECT_EQ(report.at("gos"), "");
    EXPECT_EQ(report.at("frames_whole"), "1");
}

// The run went to its end: the chip holds `data` and was started.
void expect_flashed_and_started(SimProcess& sim, const Bytes& data) {
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
}

// A flasher started in the background of a script (a shell without job control) has SIGINT
// ignored, and must keep it so: a Ctrl-C meant for another job in the foreground is no
// stop of this run. SIGTERM still stops it (tamrixisp_boards relies on that).
TEST(SignalledProgram, StartedWithSigintIgnoredItStaysDeafToIt) {
    SimProcess sim({"--baud", "230400", "--notify", "WriteData:5"});
    TempDir files;
    const auto data = pattern(16 * 1024);
    Program program("/bin/sh");
    const pid_t pid = program.start({"-c", "trap '' INT; exec \"$0\" \"$@\"", TAMRIXISP_CLI_PATH, "-f",
                                     files.write("app.bin", data)},
                                    sim.path(), {});
    sim.wait_for("WriteData:5");
    ::kill(pid, SIGINT);
    const auto r = program.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("DONE.\n"));
    EXPECT_EQ(r.err, "");
    expect_flashed_and_started(sim, data);
}

// A hang-up (the terminal closed, an ssh session dropped) lets the run go to its end.
TEST(SignalledProgram, SighupLetsTheRunComplete) {
    SimProcess sim({"--baud", "230400", "--notify", "WriteData:5"});
    TempDir files;
    const auto data = pattern(16 * 1024);
    Program program(TAMRIXISP_CLI_PATH);
    const pid_t pid = program.start({"-f", files.write("app.bin", data)}, sim.path(), {});
    sim.wait_for("WriteData:5");
    ::kill(pid, SIGHUP);
    const auto r = program.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("DONE.\n"));
    expect_flashed_and_started(sim, data);
}

}  // namespace
}  // namespace tamrixisp::testing
