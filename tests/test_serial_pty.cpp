// The real serial layer and the command-line flasher against tamrixisp_sim on a
// pseudo-terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bootloader/error.hpp"
#include "bootloader/programmer.hpp"
#include "cli/flasher.hpp"
#include "pty_sim.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run run_flasher(const std::vector<std::string>& args, const std::vector<std::string>& ports) {
    ListedPorts listed(ports);
    std::ostringstream out, err;
    const int status = _main(args, {listed, system_clock(), out, err});
    return {status, out.str(), err.str()};
}

TEST(SerialPty, FlashesARawImage) {
    SimProcess sim;
    const auto r = run_flasher({"-f", "/dev/null"}, {sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("DONE."));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "0x08000000");
}

}  // namespace
}  // namespace tamrixisp::testing
