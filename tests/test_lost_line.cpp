// The far end of the line going away mid-run, over the real serial layer: tamrixisp_sim's
// pseudo-terminal hung up at a chosen step, as a converter pulled out or reset hangs up its
// line. The system meets such a loss in one of two ways, which race: a read that ends with an
// end of file once the line has hung up, or one that fails with EIO just before. Each case
// runs many times, so that both are met, and every run must end the same way.

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int RUNS = 20;

// Descriptors of this process open on `path`: what a run must not leave behind.
int descriptors_on(const std::string& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path) ++count;
    }
    return count;
}

struct LostDuring {
    const char* name;
    std::vector<std::string> sim_args;
    const char* step_and_state;  // what follows "Lost <port> during the "
};

void PrintTo(const LostDuring& c, std::ostream* os) { *os << c.name; }

class LostMidRun : public ::testing::TestWithParam<LostDuring> {};

TEST_P(LostMidRun, EndsWithOneLineNamingThePortTheStepAndTheChipsState) {
    const auto& c = GetParam();
    TempDir files;
    const auto image = files.write("app.bin", pattern(600));  // three blocks
    for (int run = 0; run < RUNS; ++run) {
        SimProcess sim(c.sim_args);
        ListedPorts ports({sim.path()});
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_flasher({"-f", image}, ports);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1) << "run " << run;
        EXPECT_EQ(r.err, "ERROR: Lost " + sim.path() + " during the " + c.step_and_state + "!\n") << "run " << run;
        EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
        EXPECT_EQ(descriptors_on(sim.path()), 0) << "the port was not let go";
        EXPECT_LT(seconds, 5.0) << "the run did not end with the line";
        EXPECT_EQ(sim.stop().at("gos"), "");
    }
}

// A locked chip needs no erase pause, so that the runs are quick.
INSTANTIATE_TEST_SUITE_P(
    Steps, LostMidRun,
    ::testing::Values(LostDuring{"erase",
                                 {"--fault", "EraseCmd:Vanish"},
                                 "erase (the device was disconnected): the chip may be partly or wholly erased; it "
                                 "was not started"},
                      LostDuring{"write",
                                 {"--locked", "--fault", "WriteData:Vanish:1"},
                                 "write (the device was disconnected): the chip is erased and holds only part of the "
                                 "firmware; it was not started"},
                      // Read 0 is the option bytes after the unlock; read 2 is the second block read back.
                      LostDuring{"verify",
                                 {"--locked", "--fault", "ReadData:Vanish:2"},
                                 "verify (the device was disconnected): the firmware is written but not verified; it "
                                 "was not started"}),
    [](const auto& info) { return info.param.name; });

// The first port's device goes away as it is probed; the second holds the chip.
TEST(LostWhileProbed, TheSearchGoesOnAndFlashesTheChipOnTheNextPort) {
    TempDir files;
    const auto data = pattern(600);
    const auto image = files.write("app.bin", data);
    for (int run = 0; run < RUNS; ++run) {
        SimProcess lost({"--fault", "Sync:Vanish"});
        SimProcess chip;
        ListedPorts ports({lost.path(), chip.path()});
        const auto r = run_flasher({"-f", image}, ports);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // a chip was found: nothing is said of the ports passed over
        EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via " + chip.path() + ".\n"));
        EXPECT_THAT(r.out, HasSubstr("DONE.\n"));
        EXPECT_EQ(chip.stop().at("gos"), "0x08000000");
        EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.flash().begin()));
    }
}

TEST(LostWhileProbed, IsNamedWhenNoChipIsFound) {
    for (int run = 0; run < RUNS; ++run) {
        SimProcess lost({"--fault", "Sync:Vanish"});
        ListedPorts ports({lost.path()});
        const auto r = run_flasher({"-e"}, ports);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "INFO: Lost " + lost.path() +
                             " while probing it (the device was disconnected)\nERROR: No MCU in boot mode found!\n");
    }
}

}  // namespace
}  // namespace tamrixisp::testing
