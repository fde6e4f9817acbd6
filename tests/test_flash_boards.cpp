// scripts/flash-boards.sh against simulated boards: one shipped flasher per port, all at once,
// and one line per board with its result and exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "pty_sim.hpp"
#include "shell_run.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ShellRun run_script(const std::vector<std::string>& args) {
    std::string command =
        "TAMRIXISP_FLASHER=" + shell_quoted(TAMRIXISP_CLI_PATH) + " " + shell_quoted(TAMRIXISP_FLASH_BOARDS);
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
    EXPECT_THAT(r.output, Not(HasSubstr("usage:")));
}

INSTANTIATE_TEST_SUITE_P(Table, FlashBoards,
                         ::testing::Values(Batch{"two_boards", 2, false, 0}, Batch{"one_board_without_chip", 1, true, 1},
                                           Batch{"only_a_port_without_chip", 0, true, 1}),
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
        EXPECT_THAT(r.output, HasSubstr("usage: " + std::string(TAMRIXISP_FLASH_BOARDS) + " [FLASHER OPTION]... -- PORT...\n"));
        EXPECT_THAT(r.output, HasSubstr(": error: " + reason));
        EXPECT_THAT(r.output, Not(HasSubstr("Connecting"))) << reason;
    }
}

}  // namespace
}  // namespace tamrixisp::testing
