// The shipped command-line program with TAMRIXISP_RESET and TAMRIXISP_BOOT against
// tamrixisp_sim on a pseudo-terminal. A pseudo-terminal has no modem lines, so the program
// runs with the interposer (modem_lines_preload.cpp), which carries each of its
// modem-control calls to the simulated chip's pins before the call returns; the serial
// layer's own close is watched through the driver spy.

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "driver_spy.hpp"
#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "silent_pty.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

extern char** environ;

namespace tamrixisp::testing {
namespace {

using ::testing::IsEmpty;

// Runs `program` (build/bin/tamrixisp unless named) to its end with the interposer loaded,
// the test's own TAMRIXISP_ variables removed and `variables` ("NAME=value") added.
FlasherRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& variables,
                       const std::string& program = TAMRIXISP_CLI_PATH) {
    TempDir streams;
    std::vector<std::string> env = variables;
    std::string asan_options = "verify_asan_link_order=0";  // the interposer comes before the sanitizer
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (text.starts_with("ASAN_OPTIONS=")) asan_options += ":" + text.substr(13);
        else if (!text.starts_with("TAMRIXISP_") && !text.starts_with("LD_PRELOAD=")) env.push_back(text);
    }
    env.push_back("ASAN_OPTIONS=" + asan_options);
    env.push_back(std::string("LD_PRELOAD=") + TAMRIXISP_MODEM_LINES_PATH);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.path("out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.path("err").c_str(), O_WRONLY | O_CREAT, 0600);
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    };
    auto argv_pointers = pointers(argv);
    auto env_pointers = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Error("cannot start " + argv[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, streams.read("out"), streams.read("err")};
}

// The lines of a run with each `from` replaced by `to`: the same run on another port.
std::string on_port(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A simulated board whose chip runs its firmware, with its pins on the lines that `reset` and
// `boot` name (empty: not wired), and the interposer's channel to it.
class WiredBoard {
public:
    WiredBoard(const std::string& reset, const std::string& boot, std::vector<std::string> options = {})
        : sim_(sim_options(reset, boot, socket_.path("lines"), std::move(options))) {}

    const std::string& path() const { return sim_.path(); }
    std::map<std::string, std::string> stop() { return sim_.stop(); }
    // The interposer's entry that carries the calls on this board's port to its pins.
    std::string modem_lines() const { return path() + "=" + socket_.path("lines"); }
    // The variables of a run on this board alone.
    std::vector<std::string> variables(const std::string& reset, const std::string& boot) const {
        return {"TAMRIXISP_PORTS=" + path(), "TAMRIXISP_RESET=" + reset, "TAMRIXISP_BOOT=" + boot,
                "TAMRIXISP_TEST_MODEM_LINES=" + modem_lines()};
    }

private:
    static std::vector<std::string> sim_options(const std::string& reset, const std::string& boot,
                                                const std::string& socket, std::vector<std::string> options) {
        options.insert(options.end(), {"--starts-in-firmware", "--lines", socket});
        if (!reset.empty()) options.insert(options.end(), {"--reset-line", reset});
        if (!boot.empty()) options.insert(options.end(), {"--boot-line", boot});
        return options;
    }

    TempDir socket_;
    SimProcess sim_;
};

struct LinesCase {
    const char* name;
    std::string reset, boot;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class ProgramHandsFree : public ::testing::TestWithParam<LinesCase> {
protected:
    ProgramHandsFree() { image_ = files_.write("app.bin", pattern(3000)); }
    TempDir files_;
    std::string image_;
};

// A chip left in boot mode would let a run without any sequence pass; this one runs its
// firmware, and the pins follow only the program's own calls.
TEST_P(ProgramHandsFree, FlashesAChipInItsFirmwareWithTheSameLinesAndBytesAsOneInBootMode) {
    const auto& c = GetParam();
    SimProcess reference;  // in boot mode already, no lines
    const auto expected = run_program({"-f", image_}, {"TAMRIXISP_PORTS=" + reference.path()});
    ASSERT_EQ(expected.status, 0) << expected.err;
    const auto reference_report = reference.stop();

    WiredBoard board(c.reset, c.boot);
    const auto r = run_program({"-f", image_}, board.variables(c.reset, c.boot));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, on_port(expected.out, reference.path(), board.path()));
    EXPECT_EQ(r.err, expected.err);
    const auto report = board.stop();
    EXPECT_EQ(report.at("host_digest"), reference_report.at("host_digest"));
    EXPECT_EQ(report.at("gos"), "0x08000000");
    EXPECT_EQ(report.at("resets"), "1");
    EXPECT_EQ(report.at("mode"), "firmware");
    EXPECT_EQ(report.at("boot_pin"), c.boot.empty() ? "1" : "0");  // a pin not wired is strapped
}

TEST_P(ProgramHandsFree, AfterARefusedWriteBlockTheChipIsNotStarted) {
    const auto& c = GetParam();
    WiredBoard board(c.reset, c.boot, {"--fault", "WriteData:Nack:1"});
    const auto r = run_program({"-f", image_}, board.variables(c.reset, c.boot));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Failed to write to address 0x08000100!\n");
    const auto report = board.stop();
    EXPECT_EQ(report.at("gos"), "");
    EXPECT_EQ(report.at("resets"), "1");
    EXPECT_EQ(report.at("mode"), "bootloader");
    EXPECT_EQ(report.at("boot_pin"), c.boot.empty() ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Wirings, ProgramHandsFree,
                         ::testing::Values(LinesCase{"reset_dtr_boot_rts", "dtr", "rts"},
                                           LinesCase{"inverted", "!dtr", "!rts"},
                                           LinesCase{"reset_alone", "rts", ""}),
                         [](const auto& info) { return info.param.name; });

// A bench without a hand on it: the many-boards program hands the wiring to each flasher.
TEST(ProgramManyBoards, EveryBoardIsFlashedHandsFree) {
    TempDir files;
    const auto image = files.write("app.bin", pattern(3000));
    WiredBoard first("!dtr", "!rts"), second("!dtr", "!rts");
    const auto r = run_program({"-f", image, "--", first.path(), second.path()},
                               {"TAMRIXISP_FLASHER=" + std::string(TAMRIXISP_CLI_PATH), "TAMRIXISP_RESET=!dtr",
                                "TAMRIXISP_BOOT=!rts",
                                "TAMRIXISP_TEST_MODEM_LINES=" + first.modem_lines() + ";" + second.modem_lines()},
                               TAMRIXISP_FLASH_BOARDS);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (auto* board : {&first, &second}) {
        const auto report = board->stop();
        EXPECT_EQ(report.at("gos"), "0x08000000") << board->path();
        EXPECT_EQ(report.at("mode"), "firmware") << board->path();
        EXPECT_EQ(report.at("resets"), "1") << board->path();
    }
}

TEST(ProgramUnwired, UnsetOrEmptyVariablesMakeNoModemControlCall) {
    for (const bool empty : {false, true}) {
        TempDir files;
        const auto image = files.write("app.bin", pattern(600));
        SimProcess sim_in_boot_mode({"--lines", files.path("lines")});
        std::vector<std::string> variables{"TAMRIXISP_PORTS=" + sim_in_boot_mode.path(),
                                           "TAMRIXISP_TEST_MODEM_LINES=" + sim_in_boot_mode.path() + "=" +
                                               files.path("lines")};
        if (empty) variables.insert(variables.end(), {"TAMRIXISP_RESET=", "TAMRIXISP_BOOT="});
        const auto r = run_program({"-f", image}, variables);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto report = sim_in_boot_mode.stop();
        EXPECT_EQ(report.at("line_calls"), "0") << empty;
        EXPECT_EQ(report.at("gos"), "0x08000000");
    }
}

// Watches a device for opens with inotify, which sees every open of it, ours included.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!fd_ || ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) < 0) throw Error("cannot watch " + path);
    }
    bool opened() const {
        char events[4096];
        return ::read(fd_.get(), events, sizeof events) > 0;
    }

private:
    UniqueFd fd_;
};

TEST(ProgramUnwired, BadValuesAreUsageErrorsThatOpenNoPort) {
    WiredBoard board("dtr", "rts");
    for (const auto& [reset, boot] : {std::pair{"yes", "rts"}, std::pair{"dtr", "!dtr"}, std::pair{"dtr", "Rts"}}) {
        const OpenWatch watch(board.path());
        const auto r = run_program({"-e"}, board.variables(reset, boot));
        EXPECT_EQ(r.status, 2) << reset << " " << boot;
        EXPECT_THAT(r.out, IsEmpty());
        EXPECT_THAT(r.err, ::testing::MatchesRegex("tamrixisp: error: TAMRIXISP_(RESET|BOOT) must be [^\n]*\n"));
        EXPECT_FALSE(watch.opened()) << reset << " " << boot;
    }
    const OpenWatch watch(board.path());  // the watch sees an open when there is one
    EXPECT_EQ(run_program({"-e"}, board.variables("dtr", "rts")).status, 0);
    EXPECT_TRUE(watch.opened());
    EXPECT_EQ(board.stop().at("gos"), "0x08000000");
}

// Each kind of port that opened and did not answer as a bootloader, and one that did not
// open, in probe order.
TEST(ProgramNoChipAnswered, EachPortIsNamedWithWhatItDidAndWhatThatMostOftenMeans) {
    SilentPty silent;
    SimProcess echoing({"--echoes"});
    SimProcess nacking({"--fault", "Sync:Nack:-1"});
    SimProcess chattering({"--starts-in-firmware", "--firmware-says", "login: "});
    const std::string missing = "/dev/tamrixisp-no-such-port";
    const auto r = run_program({"-e"}, {"TAMRIXISP_PORTS=" + silent.path() + ":" + echoing.path() + ":" + missing +
                                        ":" + nacking.path() + ":" + chattering.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "INFO: No answer on " + silent.path() +
                  ": not in boot mode, not powered, TX and RX swapped, or the wrong port\n"
                  "INFO: Our own byte came back on " + echoing.path() +
                  ": TX and RX joined, or an adapter that echoes\n"
                  "INFO: Cannot open " + missing + ": No such file or directory\n"
                  "INFO: NACK on " + nacking.path() +
                  ": a bootloader that an earlier run left in the middle of a session; reset it into boot mode\n"
                  "INFO: Other bytes on " + chattering.path() +
                  " (6C 6F 67 69 6E 3A 20): firmware running, or another device\n"
                  "ERROR: No MCU in boot mode found!\n");
}

// A pseudo-terminal that the interposer does not play refuses the modem-control calls, as
// an adapter without the lines would: the port is skipped before any byte is sent to it.
TEST(ProgramNoChipAnswered, APortWhoseLinesCannotBeSetIsSkippedWithThatReason) {
    SilentPty no_lines;
    const auto r = run_program({"-e"}, {"TAMRIXISP_PORTS=" + no_lines.path(), "TAMRIXISP_RESET=!dtr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "INFO: Cannot open " + no_lines.path() +
                         ": cannot set its DTR line (Inappropriate ioctl for device)\n"
                         "ERROR: No MCU in boot mode found!\n");
    EXPECT_EQ(no_lines.received(), "");
}

// The serial layer's close with the lines kept: Qt gives the settings back as they were,
// and only the hang-up-on-close flag is cleared after that, so that the system's drop of
// DTR and RTS at the last close does not happen.
TEST(SerialLayerLines, KeepingTheLinesClearsOnlyTheHangUpOnCloseFlagAfterQtGivesTheSettingsBack) {
    for (const bool keep : {false, true}) {
        SilentPty far;
        termios before = far.line();
        before.c_cflag |= HUPCL;  // as a serial driver starts; a pseudo-terminal starts without
        far.set_line(before);
        const DriverSpy spy(far.path());
        QtSerialPorts ports;
        auto link = ports.open(far.path());
        if (keep) link->keep_lines_at_close();
        link->close();
        const auto& requested = spy.settings_requested();
        ASSERT_GE(requested.size(), 2u);
        const auto& last = requested.back();
        EXPECT_EQ((last.c_cflag & HUPCL) != 0, !keep);
        const auto& given_back = keep ? requested[requested.size() - 2] : last;
        EXPECT_EQ(given_back.c_cflag, before.c_cflag) << keep;
        EXPECT_EQ(last.c_cflag | HUPCL, given_back.c_cflag | HUPCL);
        EXPECT_EQ(last.c_iflag, given_back.c_iflag);
        EXPECT_EQ(last.c_lflag, given_back.c_lflag);
    }
}

TEST(SerialLayerLines, APseudoTerminalRefusesTheLinesNamingTheLine) {
    SilentPty far;
    QtSerialPorts ports;
    auto link = ports.open(far.path());
    EXPECT_THAT([&] { link->set_line(ModemLine::Rts, true); },
                ::testing::ThrowsMessage<Error>("cannot set its RTS line (Inappropriate ioctl for device)"));
    link->write(Bytes{0x7F});  // the port is still in order
    EXPECT_EQ(far.received(), "\x7F");
}

}  // namespace
}  // namespace tamrixisp::testing
