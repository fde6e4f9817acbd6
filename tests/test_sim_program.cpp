// The simulated chip's command line as a user meets it: a value it cannot read is a usage
// error that names the option, the help names the program and every default, and its
// manual page describes every fault it accepts.

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim/chip.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;

struct SimRun {
    int status;
    std::string out;
    std::string err;
};

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the shipped program with arguments that make it end before it serves a chip.
SimRun run_sim(const std::string& args) {
    TempDir dir;
    const std::string command = std::string("'") + TAMRIXISP_SIM_PATH + "' " + args + " >'" + dir.path("out") +
                                "' 2>'" + dir.path("err") + "' </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(dir.path("out")), file_text(dir.path("err"))};
}

const std::string USAGE = "Usage: tamrixisp_sim [OPTIONS]\ntamrixisp_sim: error: ";

TEST(SimProgram, ABadValueNamesTheOptionAndWhyWithStatusTwo) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"--pid zz", "--pid: zz is not a whole number from 0 to 0xFFFF"},
        {"--pid 0x10000", "--pid: 0x10000 is not a whole number from 0 to 0xFFFF"},
        {"--bootloader-version -1", "--bootloader-version: -1 is not a whole number from 0 to 0xFF"},
        {"--erase-time 1,5", "--erase-time: 1,5 is not a number of seconds, 0 or more"},
        {"--latency -0.1", "--latency: -0.1 is not a number of seconds, 0 or more"},
        {"--baud fast", "--baud: fast is not a baud rate, 0 or more"},
        {"--fault WriteData", "--fault: a fault reads step:kind[:nth[:delay]], not WriteData"},
        {"--fault WriteData:Nak", "--fault: no fault kind is named \"Nak\" (the kinds: Nack, Silence, WrongByte, "
                                  "Short, Corrupt, Vanish, Delay, DropWrite, AlterWrite, CorruptLast)"},
        {"--fault Erase:Nack", "--fault: no fault step is named \"Erase\" (the steps: Sync, Get, GetId, ReadCmd, "
                               "ReadAddr, ReadLen, ReadData, WriteCmd, WriteAddr, WriteData, EraseCmd, EraseDone, "
                               "UnlockCmd, UnlockDone, LockCmd, LockDone, GoCmd, GoAddr)"},
        {"--fault WriteData:Nack:first", "--fault: the fault's nth \"first\" is not a number"},
        {"--fault EraseDone:Delay:0:2s", "--fault: the fault's delay \"2s\" is not a number"},
        {"--bogus", "The following argument was not expected: --bogus"}};
    for (const auto& [args, reason] : cases) {
        const auto r = run_sim(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, USAGE + reason + "\n") << args;
        EXPECT_EQ(r.out, "") << args;  // no device path: nothing was served
    }
}

// CLI11 shows a default as "--pid UINT=0x0430" up to its 2.3 (Debian 12) and as
// "--pid UINT [0x0430]" from 2.4 (Debian 13).
bool shows_default(const std::string& help, const std::string& option, const std::string& value) {
    for (const auto& shown : {option + "=" + value, option + " [" + value + "]"})
        for (const char* end : {" ", "\n"})
            if (help.find(shown + end) != std::string::npos) return true;
    return false;
}

TEST(SimProgram, HelpNamesTheProgramAndEveryDefault) {
    const auto r = run_sim("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("Usage: tamrixisp_sim [OPTIONS]\n"));
    const sim::ChipConfig defaults;
    const std::pair<const char*, std::string> shown[] = {
        {"--pid UINT", "0x0430"},       {"--bootloader-version UINT", "0x31"},
        {"--flash-size UINT", std::to_string(defaults.flash_size)},
        {"--erase-time FLOAT", "0.03"}, {"--latency FLOAT", "0"},
        {"--baud FLOAT", "0"},          {"--program-time FLOAT", "0"},
        {"--usb-latency FLOAT", "0"}};
    for (const auto& [option, value] : shown)
        EXPECT_TRUE(shows_default(r.out, option, value)) << option << " without its default " << value << " in:\n" << r.out;
    for (const auto* none : {"--fault TEXT", "--report TEXT", "--flash-dump TEXT"})
        EXPECT_THAT(r.out, HasSubstr(none));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("=[]")));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" [] ")));
}

// --bootloader-version is the byte that the chip's Get reply carries (--version is the
// program's own).
TEST(SimProgram, BootloaderVersionIsTheByteTheChipAnswers) {
    SimProcess sim({"--bootloader-version", "0x22"});
    ListedPorts ports({sim.path()});
    const auto r = run_flasher({"-e"}, ports);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Found TAMRIX with bootloader v2.2.\n"));
}

// A step or kind added to the model without a word in the manual page fails here.
TEST(SimProgram, ManualPageDescribesEveryStepAndFaultKind) {
    const auto page = file_text(TAMRIXISP_SIM_H2M);
    const auto section = [&](const std::string& name) {
        const auto start = page.find("[" + name + "]\n");
        return start == std::string::npos ? std::string() : page.substr(start, page.find("\n[", start + 1) - start);
    };
    const auto steps = section("FAULT STEPS"), kinds = section("FAULT KINDS");
    for (const auto name : sim::STEP_NAMES) EXPECT_THAT(steps, HasSubstr(".TP\n.B " + std::string(name) + "\n"));
    for (const auto name : sim::KIND_NAMES) EXPECT_THAT(kinds, HasSubstr(".TP\n.B " + std::string(name) + "\n"));
}

}  // namespace
}  // namespace tamrixisp::testing
