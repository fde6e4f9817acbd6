// The shipped tamrixisp.exe under Wine against tamrixisp_sim on pseudo-terminals mapped as
// COM ports, judged as the Linux program's runs are: lines, status, the chip's record and
// its flash. A Linux program, run by the Windows build's tests inside scripts/wine-sandbox.sh,
// which makes the Wine prefix and keeps every device of this machine out of Wine's sight.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bootloader/constants.hpp"
#include "firmware/hex_text.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"
#include "scoped_variable.hpp"
#include "silent_pty.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"
#include "wine_session.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// tamrixisp.exe of the build unless the test names another.
class WindowsProgram : public testing::WindowsProgram {
public:
    explicit WindowsProgram(std::string exe = sandbox_variable("TAMRIXISP_WINDOWS_CLI"))
        : testing::WindowsProgram(std::move(exe)) {}
};

std::string connected_via(const std::string& port) {
    return "Connecting to MCU via USB-to-serial converter ...\n"
           "SUCCESS: Connection established via " + port + ".\n"
           "Getting chip info ...\n"
           "SUCCESS: Found TAMRIX with bootloader v3.1.\n";
}
const std::string ERASED = "Performing chip erase ...\nSUCCESS: Chip is erased.\n";
const std::string USAGE = "Usage: tamrixisp [-h] [--version] [-u] [-l] [-e] [-f PATH | -x PATH]\n";

// After sim.stop(), which has the flash written out.
void expect_flash_holds(const SimProcess& sim, const Bytes& data, std::uint32_t offset = 0) {
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), offset + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + offset));
}

class WindowsRuns : public ::testing::Test {
protected:
    TempDir files_;
};

TEST_F(WindowsRuns, ARawImageFromTheListedPort) {
    SimProcess sim;
    map_ports({{"COM10", sim.path()}});
    const auto data = pattern(5000);
    const auto image = files_.write("app.bin", data);
    const auto r = WindowsProgram().run({"-f", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, connected_via("COM10") + ERASED + "Flashing " + image + " to TAMRIX ...\nVerifying ...\n" +
                         "SUCCESS: 5000 bytes written and verified.\nDONE.\n");
    EXPECT_THAT(r.err, IsEmpty());
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "0x08000000");
    EXPECT_EQ(report.at("frames_whole"), "1");
    expect_flash_holds(sim, data);
}

TEST_F(WindowsRuns, ATwoSegmentHexFile) {
    SimProcess sim;
    map_ports({{"COM4", sim.path()}});
    const auto low = pattern(3000, 1), high = pattern(40, 2);
    const auto hex = files_.write("app.hex", hex_text({{ST_FLASH_ADDR, low}, {ST_FLASH_ADDR + 0x8000, high}}));
    const auto r = WindowsProgram().run({"-x", hex});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(connected_via("COM4") + ERASED + "Flashing " + hex + " to TAMRIX ...\nWrite time is around "));
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 3040 bytes written and verified.\nDONE.\n"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    expect_flash_holds(sim, low);
    expect_flash_holds(sim, high, 0x8000);
}

TEST_F(WindowsRuns, ALockedChipIsUnlockedAndAnEraseStartsIt) {
    SimProcess sim({"--locked"});
    map_ports({{"COM3", sim.path()}});
    const auto r = WindowsProgram().run({"-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via COM3.\n"));
    EXPECT_THAT(r.out, HasSubstr("locked"));
    EXPECT_THAT(r.out, EndsWith("DONE.\n"));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("locked"), "0");
    EXPECT_EQ(report.at("gos"), "0x08000000");
}

TEST_F(WindowsRuns, AnEraseAlone) {
    SimProcess sim;
    map_ports({{"COM1", sim.path()}});
    const auto r = WindowsProgram().run({"--erase"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, connected_via("COM1") + ERASED + "DONE.\n");
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

TEST_F(WindowsRuns, UsageErrorsSendNoByteToTheChip) {
    SilentPty line;
    map_ports({{"COM1", line.path()}});
    for (const auto& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-f", "a.bin", "-x", "b.hex"},
                             std::vector<std::string>{"-f"}}) {
        const auto r = WindowsProgram().run(args);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_THAT(r.err, StartsWith(USAGE + "tamrixisp: error: "));
        EXPECT_THAT(r.out, IsEmpty());
    }
    EXPECT_EQ(line.received(), "");
}

TEST_F(WindowsRuns, NoChipOnAnyPortSaysWhyThenFails) {
    SilentPty line;
    map_ports({{"COM3", line.path()}});
    const auto r = WindowsProgram().run({"-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "INFO: No answer on COM3: not in boot mode, not powered, TX and RX swapped, or the wrong port\n"
              "ERROR: No MCU in boot mode found!\n");
    EXPECT_THAT(line.received(), HasSubstr("\x7f"));
}

TEST_F(WindowsRuns, ARefusedBlockEndsTheRunAndTheChipIsNotStarted) {
    SimProcess sim({"--fault", "WriteData:Nack:1"});
    map_ports({{"COM5", sim.path()}});
    const auto r = WindowsProgram().run({"-f", files_.write("app.bin", pattern(2000))});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    EXPECT_THAT(r.err, StartsWith("ERROR: "));
    EXPECT_EQ(sim.stop().at("gos"), "");
}

// COM2 is probed before COM10: by number, where the text would put COM10 first.
TEST_F(WindowsRuns, ASilentCom2IsProbedBeforeTheChipOnCom10) {
    SilentPty silent;
    SimProcess sim;
    map_ports({{"COM10", sim.path()}, {"COM2", silent.path()}});
    const auto r = WindowsProgram().run({"-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via COM10.\n"));
    EXPECT_THAT(silent.received(), HasSubstr("\x7f"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

TEST_F(WindowsRuns, PortsVariableTakesSemicolonsAndNamesAsUsersWriteThem) {
    SilentPty silent;
    SimProcess sim;
    map_ports({{"COM7", silent.path()}, {"COM12", sim.path()}});
    const auto r = WindowsProgram().run({"-e"}, "com7;;\\\\.\\COM12;");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via COM12.\n"));
    EXPECT_THAT(silent.received(), HasSubstr("\x7f"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

TEST_F(WindowsRuns, ControlBytesAndAForeignNameAreFlashedWhole) {
    Bytes data;
    for (std::size_t i = 0; i < 3000; ++i) data.push_back(std::vector<std::uint8_t>{0x1A, '\r', '\n', 0x00, '\n', '\r'}[i % 6]);
    for (const std::string name : {"controls.bin", "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE3\x83\x95\xE3\x82\xA1.bin"}) {
        SimProcess sim;
        map_ports({{"COM1", sim.path()}});
        const auto image = files_.write(name, data);
        const auto r = WindowsProgram().run({"-f", image});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_THAT(r.out, HasSubstr("Flashing " + image + " to TAMRIX ...\n"));
        EXPECT_THAT(r.out, HasSubstr("SUCCESS: 3000 bytes written and verified.\n"));
        sim.stop();
        expect_flash_holds(sim, data);
    }
}

// Paced like the real line, so that the stop lands inside the write.
TEST_F(WindowsRuns, CtrlCDuringTheWriteStopsBetweenExchanges) {
    SimProcess sim({"--baud", "230400", "--notify", "WriteData:5"});
    map_ports({{"COM1", sim.path()}});
    WindowsProgram program;
    const pid_t pid = program.start({"-f", files_.write("app.bin", pattern(16 * 1024))});
    sim.wait_for("WriteData:5");
    ::kill(pid, SIGINT);
    const auto r = program.finish();
    // Windows ends a program stopped by Ctrl-C with 0xC000013A; Wine hands Linux its low byte.
    EXPECT_EQ(r.status, 0x3A) << "signal " << r.signal;
    EXPECT_EQ(r.err, "ERROR: Stopped during the write: the chip is erased and holds only part of the firmware; it was "
                     "not started!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "");
    EXPECT_EQ(report.at("frames_whole"), "1");
}

// The simulated chip closes its pseudo-terminal at the second write block, as a converter
// pulled out would go.
TEST_F(WindowsRuns, ThePortClosedDuringTheWriteEndsWithTheLostLine) {
    SimProcess sim({"--fault", "WriteData:Vanish:1"});
    map_ports({{"COM9", sim.path()}});
    const auto r = WindowsProgram().run({"-f", files_.write("app.bin", pattern(16 * 1024))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Lost COM9 during the write (the device was disconnected): the chip is erased and holds "
                     "only part of the firmware; it was not started!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
}

// Hands-free boot entry: the chip runs its firmware until DTR (reset, active while asserted)
// and RTS (boot-select, active while cleared) restart it into its bootloader. A pseudo-terminal
// has no modem lines, so the modem-line test library, preloaded into Wine, carries Wine's
// modem-control calls on it to the simulated chip's pins.
TEST_F(WindowsRuns, AWiredBoardIsResetIntoItsBootloaderAndStarted) {
    TempDir socket;
    SimProcess sim({"--starts-in-firmware", "--lines", socket.path("lines"), "--reset-line", "dtr", "--boot-line", "!rts"});
    map_ports({{"COM6", sim.path()}});
    const ScopedVariable reset("TAMRIXISP_RESET", "dtr"), boot("TAMRIXISP_BOOT", "!rts");
    const ScopedVariable lines("TAMRIXISP_TEST_MODEM_LINES", sim.path() + "=" + socket.path("lines"));
    const ScopedVariable preload("LD_PRELOAD", TAMRIXISP_MODEM_LINES_PATH);
    const auto r = WindowsProgram().run({"-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, connected_via("COM6") + ERASED + "DONE.\n");
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "0x08000000");
    EXPECT_EQ(report.at("mode"), "firmware");
}

// What Wine's console shows of a text: its own drawing (the cursor hidden and shown around
// each character, runs of spaces as an erase and a move) taken out, and the spaces with it.
std::string console_text(const std::string& terminal) {
    static const std::regex SEQUENCE("\033\\[[0-9;?]*[A-Za-z]");
    auto text = std::regex_replace(terminal, SEQUENCE, "");
    std::erase(text, ' ');
    return text;
}

struct ConsoleCase {
    const char* name;
    Streams streams;
    bool draws;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleDisplay : public ::testing::TestWithParam<ConsoleCase> {};

// The display is drawn on a console error stream when standard output is that console or a
// file; never on a pipe, and never when the error stream is no console. Wine makes a console
// of a terminal, so the pseudo-terminal stands for the console window.
TEST_P(ConsoleDisplay, IsDrawnOnAConsoleUnlessTheLinesGoToAPipe) {
    const auto& c = GetParam();
    SimProcess sim({"--baud", "230400"});  // paced, so that the write is redrawn
    map_ports({{"COM1", sim.path()}});
    TempDir files;
    const auto r = WindowsProgram().run({"-f", files.write("app.bin", pattern(24 * 1024))}, "", c.streams);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto shown = console_text(r.terminal) + r.err;
    if (c.draws) {
        EXPECT_THAT(shown, HasSubstr("of24576bytes(")) << r.terminal;
    } else {
        EXPECT_THAT(shown, Not(HasSubstr("bytes ("))) << shown;
        EXPECT_THAT(shown, Not(HasSubstr("of24576bytes("))) << shown;
        EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ConsoleDisplay,
    ::testing::Values(ConsoleCase{"both_on_the_console", {Stream::Terminal, Stream::Terminal, Stream::Terminal}, true},
                      ConsoleCase{"output_to_a_file", {Stream::Terminal, Stream::Captured, Stream::Terminal}, true},
                      ConsoleCase{"output_to_a_pipe", {Stream::Terminal, Stream::Pipe, Stream::Terminal}, false},
                      ConsoleCase{"errors_to_a_file", {Stream::Terminal, Stream::Terminal, Stream::Captured}, false}),
    [](const auto& info) { return info.param.name; });

// Win32's list of ports taken again and again on one thread while another has COM5 open and
// talks to the chip on it (port_listing_probe.exe, built beside tamrixisp.exe): every list is
// whole and the exchanges go through.
TEST(WindowsPortListing, Win32ListsThePortsWhileAWorkerHasOneOpenAndInUse) {
    SimProcess sim;
    SilentPty other;
    map_ports({{"COM5", sim.path()}, {"COM7", other.path()}});
    const auto probe = std::filesystem::path(sandbox_variable("TAMRIXISP_WINDOWS_CLI")).parent_path() /
                       "port_listing_probe.exe";
    const auto r = WindowsProgram(probe.string()).run({"COM5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // one whole list every time (the C run-time's text mode writes CR LF)
    EXPECT_THAT(r.out, StartsWith("COM5 COM7\r\nexchanges "));
    EXPECT_EQ(sim.stop().at("gos"), "");
}

// Started from Explorer (a double-click), the program's console is its own and closes with
// it; Wine makes a console of its own for a program started on a terminal, as Explorer does.
// Started from cmd, the console holds the prompt too.
const std::string PRESS_ENTER = "tamrixisp.exe runs from a command prompt (tamrixisp.exe -h lists its options); the "
                                "window is tamrixisp_gui.exe. Press Enter to close.";
const Streams ON_THE_CONSOLE{Stream::Terminal, Stream::Terminal, Stream::Terminal};

// The console's text without its drawing, spaces or line ends (it wraps at its width).
std::string console_words(const std::string& terminal) {
    auto text = console_text(terminal);
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}
bool shows(const std::string& terminal, const std::string& line) {
    auto words = line;
    std::erase(words, ' ');
    return console_words(terminal).find(words) != std::string::npos;
}

TEST(OwnConsole, NoArgumentsSayWhereToGoAndWaitForEnter) {
    WindowsProgram program;
    const pid_t pid = program.start({}, "", ON_THE_CONSOLE);
    ASSERT_TRUE(program.wait_for_terminal([](const auto& text) { return shows(text, PRESS_ENTER); },
                                          std::chrono::seconds(60)));
    EXPECT_FALSE(ended_within(pid, std::chrono::milliseconds(500))) << "the console closed before Enter";
    program.type("\r");
    const auto r = program.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(console_words(r.terminal), console_words("No arguments - no action!" + PRESS_ENTER));
}

TEST(OwnConsole, TheEndOfTheInputEndsTheWait) {
    const auto r = WindowsProgram().run({}, "", {Stream::Null, Stream::Terminal, Stream::Terminal});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(console_words(r.terminal), console_words("No arguments - no action!" + PRESS_ENTER));
}

TEST(OwnConsole, CtrlCDuringTheWaitEndsTheProgramAsAStop) {
    WindowsProgram program;
    const pid_t pid = program.start({}, "", ON_THE_CONSOLE);
    ASSERT_TRUE(program.wait_for_terminal([](const auto& text) { return shows(text, PRESS_ENTER); },
                                          std::chrono::seconds(60)));
    ::kill(pid, SIGINT);
    const bool ended = ended_within(pid, std::chrono::seconds(30));
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << "Ctrl-C left it waiting";
    EXPECT_EQ(program.finish().status, 0x3A);
}

// With arguments, or with a console that a shell shares, nothing waits: the test types
// nothing, and a wait would show in its line and hold the program past the limit.
TEST(OwnConsole, IsKeptOpenOnlyWithoutArgumentsAndOnlyWhenItIsTheProgramsOwn) {
    const std::string exe = sandbox_variable("TAMRIXISP_WINDOWS_CLI");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    };
    for (const auto& c : {Case{"from cmd", {"cmd", "/c", windows_path(exe)}, "No arguments - no action!"},
                          Case{"with --version", {exe, "--version"}, TAMRIXISP_VERSION},
                          Case{"with an empty -f", {exe, "-f", ""}, "No arguments - no action!"}}) {
        Program program(sandbox_variable("TAMRIXISP_WINE"));
        const pid_t pid = program.start(c.args, "", ON_THE_CONSOLE);
        const bool ended = ended_within(pid, std::chrono::seconds(30));
        if (!ended) program.type("\r");
        const auto r = program.finish();
        EXPECT_TRUE(ended) << c.name << ": waited for Enter";
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(shows(r.terminal, c.line)) << c.name << ": " << console_words(r.terminal);
        EXPECT_FALSE(shows(r.terminal, "Press Enter to close.")) << c.name;
    }
}

// The zip that people download, unpacked into a folder of its own: the command line runs from
// it (the window from it: tests/test_windows_window.cpp).
TEST(WindowsZip, HoldsBothProgramsTheIconTheLicenceAndTheReadMeAndRunsFromItsFolder) {
    TempDir unpacked;
    run_shell("cd " + shell_quoted(unpacked.path()) + " && cmake -E tar xf " +
              shell_quoted(sandbox_variable("TAMRIXISP_WINDOWS_ZIP")));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(unpacked.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LICENSE", "README.txt", "favicon.ico", "tamrixisp.exe", "tamrixisp_gui.exe"}));
    EXPECT_THAT(unpacked.read("README.txt"), HasSubstr("TAMRIXISP_PORTS=COM5;COM7"));

    auto help = WindowsProgram(unpacked.path("tamrixisp.exe")).run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith(USAGE));

    SimProcess sim;
    map_ports({{"COM1", sim.path()}});
    TempDir files;
    const auto data = pattern(4000);
    const auto r = WindowsProgram(unpacked.path("tamrixisp.exe")).run({"-f", files.write("app.bin", data)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 4000 bytes written and verified.\nDONE.\n"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    expect_flash_holds(sim, data);
}

}  // namespace
}  // namespace tamrixisp::testing
