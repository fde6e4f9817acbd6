// scripts/flash-boards.sh against simulated boards: one shipped flasher per port, all at once,
// and one line per board with its result and exit status; stopped by Ctrl-C or SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sstream>

#include "bootloader/programmer.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"
#include "shell_run.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the script with TAMRIXISP_FLASHER naming the built flasher, or, for `program` given,
// that copy of the script with TAMRIXISP_FLASHER unset, so that it finds the flasher itself.
ShellRun run_script(const std::vector<std::string>& args, const std::string& program = "") {
    std::string command = program.empty() ? "TAMRIXISP_FLASHER=" + shell_quoted(TAMRIXISP_CLI_PATH) + " " +
                                                shell_quoted(TAMRIXISP_FLASH_BOARDS)
                                          : "env -u TAMRIXISP_FLASHER " + shell_quoted(program);
    for (const auto& arg : args) command += " " + shell_quoted(arg);
    return run_shell(command + " 2>&1");  // standard output and error together
}

const std::string NO_CHIP = "/dev/tamrixisp-no-such-port";

struct Batch {
    const char* name;
    std::size_t chips;
    bool port_without_chip;
    int status;
};

void PrintTo(const Batch& c, std::ostream* os) { *os << c.name; }

class FlashBoards : public ::testing::TestWithParam<Batch> {};

TEST_P(FlashBoards, EachBoardIsFlashedByItsOwnFlasherAndReportedWithItsStatus) {
    const auto& c = GetParam();
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (std::size_t i = 0; i < c.chips; ++i) sims.push_back(std::make_unique<SimProcess>());
    TempDir files;
    const auto data = pattern(3000);
    std::vector<std::string> args{"-f", files.write("app.bin", data), "--"};
    for (const auto& sim : sims) args.push_back(sim->path());
    if (c.port_without_chip) args.push_back(NO_CHIP);

    const auto r = run_script(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& sim : sims) {
        const auto& port = sim->path();
        EXPECT_THAT(r.output, HasSubstr("[" + port + "] SUCCESS: Connection established via " + port + ".\n"));
        EXPECT_THAT(r.output, HasSubstr("[" + port + "] DONE.\n"));
        EXPECT_THAT(r.output, HasSubstr("\n  " + port + ": ok (exit status 0)\n"));
        EXPECT_EQ(sim->stop().at("gos"), "0x08000000") << port;
        const auto flash = sim->flash();
        ASSERT_GE(flash.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin())) << port;
    }
    if (c.port_without_chip) {
        // Boards run at the same time, so their lines interleave; each line keeps its port.
        EXPECT_THAT(r.output, HasSubstr("[" + NO_CHIP + "] INFO: Cannot open " + NO_CHIP + ": No such file or directory\n"));
        EXPECT_THAT(r.output, HasSubstr("[" + NO_CHIP + "] ERROR: No MCU in boot mode found!\n"));
        EXPECT_THAT(r.output, HasSubstr("\n  " + NO_CHIP + ": FAILED (exit status 1)\n"));
    }
    EXPECT_THAT(r.output, Not(HasSubstr("Usage:")));
}

INSTANTIATE_TEST_SUITE_P(Table, FlashBoards,
                         ::testing::Values(Batch{"two_boards", 2, false, 0}, Batch{"one_board_without_chip", 1, true, 1},
                                           Batch{"only_a_port_without_chip", 0, true, 1}),
                         [](const auto& info) { return info.param.name; });

// Who stops the script, and how.
enum class Sender {
    Script,   // a kill of the script alone
    Group,    // a kill of its whole process group: a terminal's Ctrl-C, a service manager, a CI runner
    Timeout,  // timeout(1) running out: it signals the script and then its process group
};

struct StopSignal {
    const char* name;
    int signal;
    Sender sender;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class FlashBoardsStopped : public ::testing::TestWithParam<StopSignal> {};

// The flashers run in the script's background, where SIGINT is ignored: Ctrl-C reaches them
// only as the SIGTERM the script sends each. A SIGTERM to the group reaches each flasher
// twice, from the sender and from the script; it still stops once, between two exchanges.
// Every board says so, is reported STOPPED, and nothing of the script is left running when
// it has ended.
TEST_P(FlashBoardsStopped, EachFlasherStopsItsBoardIsReportedAndTheScriptEndsByTheSignal) {
    const auto& c = GetParam();
    // Paced like the real line, so that the signal lands well inside the write of 16 KiB.
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < 2; ++i)
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--baud", "230400", "--notify", "WriteData:5"}));
    TempDir files;
    std::vector<std::string> args{"env", "TAMRIXISP_FLASHER=" + std::string(TAMRIXISP_CLI_PATH), TAMRIXISP_FLASH_BOARDS,
                                  "-f", files.write("app.bin", pattern(16 * 1024)), "--"};
    for (const auto& sim : sims) args.push_back(sim->path());
    // An hour, which never runs out here: SIGALRM ends timeout's wait as its own timer would.
    // It ends with the status of the script, which is 128 + N for a script ended by signal N.
    if (c.sender == Sender::Timeout) args.insert(args.begin(), {"timeout", "--preserve-status", "-s", "TERM", "3600"});

    // setsid: the script (or timeout) leads a process group of its own, as a job in a
    // terminal does.
    Program program("/usr/bin/setsid");
    const pid_t pid = program.start(args, "", {Stream::Null, Stream::Captured, Stream::Captured});
    for (const auto& sim : sims) sim->wait_for("WriteData:5");
    if (c.sender == Sender::Timeout) ::kill(pid, SIGALRM);
    else ::kill(c.sender == Sender::Group ? -pid : pid, c.signal);
    const auto r = program.finish();

    EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
    EXPECT_EQ(r.signal, c.sender == Sender::Timeout ? 0 : c.signal);
    EXPECT_EQ(::kill(-pid, 0), -1) << "a process of the script is still running";
    EXPECT_EQ(errno, ESRCH);
    const auto summary = r.out.find("\nBoards:\n");
    ASSERT_NE(summary, std::string::npos) << r.out;
    for (const auto& sim : sims) {
        const auto& port = sim->path();
        const auto stopped = r.out.find("[" + port +
                                        "] ERROR: Stopped during the write: the chip is erased and holds only part "
                                        "of the firmware; it was not started!\n");
        EXPECT_LT(stopped, summary) << r.out;
        EXPECT_THAT(r.out.substr(summary), HasSubstr("\n  " + port + ": STOPPED (exit status 143)\n"));
        const auto report = sim->stop();
        EXPECT_EQ(report.at("gos"), "") << port;
        EXPECT_EQ(report.at("frames_whole"), "1") << port;
    }
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, FlashBoardsStopped,
                         ::testing::Values(StopSignal{"ctrl_c", SIGINT, Sender::Group},
                                           StopSignal{"sigterm", SIGTERM, Sender::Script},
                                           StopSignal{"sigterm_to_the_group", SIGTERM, Sender::Group},
                                           StopSignal{"timeout", SIGTERM, Sender::Timeout}),
                         [](const auto& info) { return info.param.name; });

TEST(FlashBoardsUsage, RefusesWhatItCannotRunWithTheUsageLineAndAReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-e"}, "no '--' before the ports"},
        {{"-e", "--"}, "no port after '--'"},
        {{"-e", "--", "/dev/ttyUSB0", "/dev/ttyUSB0"}, "port given twice: /dev/ttyUSB0"},
        {{"-e", "--", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}, "port name with ':'"},
    };
    for (const auto& [args, reason] : cases) {
        const auto r = run_script(args);
        EXPECT_EQ(r.status, 2) << reason;
        EXPECT_THAT(r.output, HasSubstr("Usage: flash-boards.sh [FLASHER OPTION]... -- PORT...\n"));
        EXPECT_THAT(r.output, HasSubstr(": error: " + reason));
        EXPECT_THAT(r.output, Not(HasSubstr("Connecting"))) << reason;
    }
}

// The flasher's action words, as the script reads them: each short and long, alone and
// combined, with its path apart, glued or after "=". In the options, {bin} and {hex} stand
// for the images' paths.
struct ActionWords {
    const char* name;
    std::vector<std::string> options;
    // The board's lines that tell what its run did (those of ACTION_LINE_STARTS), in order.
    std::vector<std::string> lines;
    int status;    // the board's
    bool locked;   // the chip afterwards
    bool started;  // GO to 0x08000000
    bool flashed;  // the chip holds the image afterwards
};

void PrintTo(const ActionWords& c, std::ostream* os) { *os << ::testing::PrintToString(c.options); }

const std::vector<std::string> ACTION_LINE_STARTS{"INFO: Chip", "SUCCESS: Chip", "Flashing", "SUCCESS: 3000 bytes",
                                                  "ERROR:", "DONE."};

const std::string UNLOCKED = "INFO: Chip is already unlocked.";
const std::string ERASED = "SUCCESS: Chip is erased.";
const std::string FLASHING_BIN = "Flashing {bin} to TAMRIX ...";
const std::string FLASHING_HEX = "Flashing {hex} to TAMRIX ...";
const std::string WRITTEN = "SUCCESS: 3000 bytes written and verified.";
const std::string LOCKED = "SUCCESS: Chip is locked.";
const std::string DONE = "DONE.";

// `text` with {bin} and {hex} replaced by the images' paths.
std::string with_paths(std::string text, const std::string& bin, const std::string& hex) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{bin}", bin}, {"{hex}", hex}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + path.size()))
            text.replace(at, mark.size(), path);
    return text;
}

// The lines of `output` that begin with "[port] ", without that prefix, of those that
// begin with one of `starts`.
std::vector<std::string> board_lines(const std::string& output, const std::string& port,
                                     const std::vector<std::string>& starts) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    const auto prefix = "[" + port + "] ";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix)) continue;
        line.erase(0, prefix.size());
        if (std::any_of(starts.begin(), starts.end(), [&](const auto& start) { return line.starts_with(start); }))
            lines.push_back(line);
    }
    return lines;
}

class FlashBoardsActions : public ::testing::TestWithParam<ActionWords> {};

// Every form of an action reaches the board's flasher as typed and does there what it says;
// a form that the script took for no action would end in its usage error, no board touched.
// Run by the program as the package ships it, beside the flasher it finds.
TEST_P(FlashBoardsActions, EveryFormOfAnActionRunsTheBoardsFlasherWithIt) {
    const auto& c = GetParam();
    TempDir files;
    const auto data = pattern(3000);
    const auto bin = files.write("app.bin", data);
    const auto hex = files.write("app.hex", hex_text({{ST_CODE_ADDR, data}}));
    SimProcess sim;
    std::vector<std::string> args;
    for (const auto& option : c.options) args.push_back(with_paths(option, bin, hex));
    args.insert(args.end(), {"--", sim.path()});

    const auto r = run_script(args, TAMRIXISP_BOARDS_PROGRAM);
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(with_paths(line, bin, hex));
    EXPECT_EQ(board_lines(r.output, sim.path(), ACTION_LINE_STARTS), expected) << r.output;
    EXPECT_EQ(r.status, c.status == 0 ? 0 : 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("\n  " + sim.path() + (c.status == 0 ? ": ok" : ": FAILED") + " (exit status " +
                                    std::to_string(c.status) + ")\n"));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("locked"), c.locked ? "1" : "0");
    EXPECT_EQ(report.at("gos"), c.started ? "0x08000000" : "");
    if (c.flashed) {
        const auto flash = sim.flash();
        ASSERT_GE(flash.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashBoardsActions,
    ::testing::Values(
        ActionWords{"u", {"-u"}, {UNLOCKED, DONE}, 0, false, true, false},
        ActionWords{"unlock", {"--unlock"}, {UNLOCKED, DONE}, 0, false, true, false},
        ActionWords{"l", {"-l"}, {LOCKED, DONE}, 0, true, false, false},
        ActionWords{"lock", {"--lock"}, {LOCKED, DONE}, 0, true, false, false},
        ActionWords{"e", {"-e"}, {ERASED, DONE}, 0, false, true, false},
        ActionWords{"erase", {"--erase"}, {ERASED, DONE}, 0, false, true, false},
        ActionWords{"f_path", {"-f", "{bin}"}, {ERASED, FLASHING_BIN, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"f_glued", {"-f{bin}"}, {ERASED, FLASHING_BIN, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"flash_path", {"--flash", "{bin}"}, {ERASED, FLASHING_BIN, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"flash_equals", {"--flash={bin}"}, {ERASED, FLASHING_BIN, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"x_path", {"-x", "{hex}"}, {ERASED, FLASHING_HEX, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"x_glued", {"-x{hex}"}, {ERASED, FLASHING_HEX, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"hex_path", {"--hex", "{hex}"}, {ERASED, FLASHING_HEX, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"hex_equals", {"--hex={hex}"}, {ERASED, FLASHING_HEX, WRITTEN, DONE}, 0, false, true, true},
        ActionWords{"ue_cluster", {"-ue"}, {UNLOCKED, ERASED, DONE}, 0, false, true, false},
        ActionWords{"u_e", {"-u", "-e"}, {UNLOCKED, ERASED, DONE}, 0, false, true, false},
        ActionWords{"unlock_erase", {"--unlock", "--erase"}, {UNLOCKED, ERASED, DONE}, 0, false, true, false},
        ActionWords{"erase_lock", {"--erase", "--lock"}, {ERASED, LOCKED, DONE}, 0, true, false, false},
        ActionWords{"lock_flash_path", {"--lock", "--flash", "{bin}"}, {ERASED, FLASHING_BIN, WRITTEN, LOCKED, DONE}, 0,
                    true, false, true},
        ActionWords{"lf_cluster_path", {"-lf", "{bin}"}, {ERASED, FLASHING_BIN, WRITTEN, LOCKED, DONE}, 0, true, false,
                    true},
        ActionWords{"elx_cluster_glued", {"-elx{hex}"}, {ERASED, FLASHING_HEX, WRITTEN, LOCKED, DONE}, 0, true, false,
                    true},
        ActionWords{"hex_equals_unlock", {"--hex={hex}", "-u"}, {UNLOCKED, ERASED, FLASHING_HEX, WRITTEN, DONE}, 0,
                    false, true, true},
        // An empty path beside an action counts as given: the flasher reads no file so
        // named, before any port is opened, and fails the board.
        ActionWords{"empty_x_erase", {"-x", "", "--erase"}, {"ERROR: Path to HEX does not exists!"}, 1, false, false,
                    false},
        ActionWords{"empty_flash_equals_lock", {"--flash=", "--lock"}, {"ERROR: : No such file or directory!"}, 1,
                    false, false, false}),
    [](const auto& info) { return info.param.name; });

// Without an action the flasher would say "No arguments - no action!" and end with status 0
// on every board, reported ok, and nothing flashed: a usage error instead, no board touched.
TEST(FlashBoardsUsage, NoActionOrOnlyAnEmptyPathTouchesNoBoard) {
    for (const auto& options : std::vector<std::vector<std::string>>{
             {}, {"-f", ""}, {"--flash="}, {"--hex", ""}, {"-x", "", "-f", ""}, {"-f"}, {"--bogus"}}) {
        SimProcess sim;
        auto args = options;
        args.insert(args.end(), {"--", sim.path()});
        const auto r = run_script(args);
        const auto shown = ::testing::PrintToString(options);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.output;
        EXPECT_THAT(r.output, HasSubstr("flash-boards.sh: error: no action")) << shown;
        EXPECT_THAT(r.output, Not(HasSubstr("[" + sim.path() + "]"))) << shown;
        EXPECT_EQ(sim.stop().at("host_bytes"), "0") << shown;
    }
}

// The build puts the script as the package installs it, tamrixisp_boards beside tamrixisp:
// it runs the flasher beside itself.
TEST(FlashBoardsInstalled, FindsTheFlasherBesideItself) {
    SimProcess sim;
    const auto r = run_script({"-e", "--", sim.path()}, TAMRIXISP_BOARDS_PROGRAM);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("[" + sim.path() + "] SUCCESS: Chip is erased.\n"));
    EXPECT_THAT(r.output, HasSubstr("\n  " + sim.path() + ": ok (exit status 0)\n"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto usage = run_script({"--", sim.path()}, TAMRIXISP_BOARDS_PROGRAM);
    EXPECT_THAT(usage.output, HasSubstr("Usage: tamrixisp_boards [FLASHER OPTION]... -- PORT...\n"));
}

}  // namespace
}  // namespace tamrixisp::testing
