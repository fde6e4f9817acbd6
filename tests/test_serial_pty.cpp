// The real serial layer and the command-line flasher against tamrixisp_sim on a
// pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/error.hpp"
#include "bootloader/programmer.hpp"
#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

FlasherRun run_flasher(const std::vector<std::string>& args, const std::vector<std::string>& names) {
    ListedPorts listed(names);
    return testing::run_flasher(args, listed);
}

// A pseudo-terminal whose far end nobody answers.
class SilentPty {
public:
    SilentPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
        ::grantpt(master_);
        ::unlockpt(master_);
        path_ = ::ptsname(master_);
    }
    ~SilentPty() { ::close(master_); }
    const std::string& path() const { return path_; }
    // What the far end has received so far.
    std::string received() {
        std::string bytes;
        char buffer[256];
        pollfd fd{master_, POLLIN, 0};
        while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
            const auto n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

private:
    int master_;
    std::string path_;
};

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
    ::usleep(50000);
    link->discard_input();
    far.send("Z");
    EXPECT_EQ(link->read(1), Bytes{'Z'});
    link->close();
    EXPECT_FALSE(link->is_open());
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
    EXPECT_EQ(silent.received(), "\x7F");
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

TEST(SerialPty, DeviceVanishingMidTransferFailsWithThePortsError) {
    SimProcess sim({"--fault", "WriteData:Vanish:1"});
    TempDir files;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_flasher({"-f", files.write("app.bin", pattern(1000))}, {sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("ERROR: Cannot read from serial port " + sim.path() + " ("));
    EXPECT_THAT(r.err, EndsWith(")!\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    EXPECT_LT(seconds_since(start), 10.0);  // bounded by the read time-outs, not a hang
}

TEST(SerialPty, NoChipOnAnyPort) {
    SilentPty silent;
    const auto r = run_flasher({"-e"}, {silent.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: No MCU in boot mode found!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS")));
}

}  // namespace
}  // namespace tamrixisp::testing
