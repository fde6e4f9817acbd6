// The simulated chip's line model: bytes take their time on the wire both ways, a reply waits
// for the request's last byte and the turnaround, and so a run costs exactly what crossed the
// line. The benchmark's lower bound rests on that last property.

#include <gtest/gtest.h>

#include <cmath>

#include "sim_bench.hpp"

namespace tamrixisp::testing {
namespace {

constexpr double BAUD = 230400;
constexpr double BYTE = 11 / BAUD;
constexpr double T0 = 10.0;
constexpr double EXACT = 1e-12;

ChipConfig paced(double baud, double latency, double program_time = 0) {
    ChipConfig config;
    config.baud = baud;
    config.latency = latency;
    config.program_time = program_time;
    return config;
}

void send(sim::Chip& chip, const Bytes& bytes, double at) {
    for (const auto byte : bytes) chip.receive(byte, at);
}

// A chip past synchronisation, with the ACK to it taken off the line.
sim::Chip synchronised(const ChipConfig& config) {
    sim::Chip chip(config);
    send(chip, {0x7F}, 0);
    chip.output().clear();
    return chip;
}

std::vector<double> reply_times(sim::Chip& chip) {
    std::vector<double> times;
    for (const auto& timed : chip.output()) times.push_back(timed.at);
    return times;
}

TEST(WireModel, TheFirstReplyByteArrivesAfterTheRequestTheTurnaroundAndItsOwnByteTime) {
    struct Case {
        double baud, latency;
        bool after_sync;
        Bytes request;
        double first_byte;
    };
    const std::vector<Case> cases{
        {0, 0.001, false, {0x7F}, T0 + 0.001},
        {BAUD, 0, false, {0x7F}, T0 + 2 * BYTE},
        {BAUD, 0.016, false, {0x7F}, T0 + BYTE + 0.016 + BYTE},
        {BAUD, 0.001, true, {0x00, 0xFF}, T0 + 2 * BYTE + 0.001 + BYTE},
    };
    for (const auto& c : cases) {
        const auto config = paced(c.baud, c.latency);
        auto chip = c.after_sync ? synchronised(config) : sim::Chip(config);
        send(chip, c.request, T0);
        ASSERT_FALSE(chip.output().empty());
        EXPECT_NEAR(chip.output().front().at, c.first_byte, EXACT) << c.baud << " " << c.latency;
    }
}

TEST(WireModel, ReplyBytesFollowEachOtherByOneByteTime) {
    auto chip = synchronised(paced(BAUD, 0.001));
    send(chip, {0x00, 0xFF}, T0);
    const auto times = reply_times(chip);
    ASSERT_EQ(times.size(), 15u);  // ACK, length, version, 11 commands, ACK
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], BYTE, EXACT) << i;
}

TEST(WireModel, AReplyWaitsForTheOneStillOnTheLine) {
    auto chip = synchronised(paced(BAUD, 0));
    send(chip, {0x00, 0xFF, 0x02, 0xFD}, T0);  // Get ID follows Get before its reply is out
    const auto times = reply_times(chip);
    ASSERT_EQ(times.size(), 15u + 5u);
    EXPECT_NEAR(times[15] - times[14], BYTE, EXACT);
}

TEST(WireModel, ProgrammingABlockDelaysItsAck) {
    constexpr double PROGRAM = 0.005;
    auto chip = synchronised(paced(BAUD, 0.001, PROGRAM));
    send(chip, {0x31, 0xCE}, T0);
    send(chip, {0x08, 0x00, 0x00, 0x00, 0x08}, T0);
    chip.output().clear();
    send(chip, {0x02, 0x01, 0x02, 0x03, 0x02}, T0);  // length byte, data, checksum
    ASSERT_EQ(chip.output().size(), 1u);
    const double last_arrival = T0 + (2 + 5 + 5) * BYTE;
    EXPECT_NEAR(chip.output().front().at, last_arrival + 0.001 + PROGRAM + BYTE, EXACT);
    EXPECT_EQ(chip.count(Step::WriteData), 1);
}

// The benchmark times a run to GO on the wire: the moment GO's address has crossed the line,
// not the moment the pseudo-terminal handed its bytes over.
TEST(WireModel, GoIsTimedAtItsAddressesLastByteOnTheLine) {
    auto chip = synchronised(paced(BAUD, 0.001));
    send(chip, {0x21, 0xDE}, T0);
    send(chip, {0x08, 0x00, 0x00, 0x00, 0x08}, T0);
    ASSERT_EQ(chip.gos(), std::vector<std::uint32_t>{ST_CODE_ADDR});
    ASSERT_EQ(chip.go_times().size(), 1u);
    EXPECT_NEAR(chip.go_times()[0], T0 + (2 + 5) * BYTE, EXACT);
}

// What the benchmark takes as the lower bound is what a strictly turn-taking client spends
// on the virtual clock, to the nanosecond.
TEST(WireModel, ARunCostsTheBytesOnTheLineTheTurnaroundsAndTheProgramming) {
    constexpr double PROGRAM = 0.005;
    for (const double latency : {0.0, 0.001, 0.016}) {
        SimBench bench(paced(BAUD, latency, PROGRAM));
        const double start = bench.clock.now();
        auto isp = bench.connect();
        isp->readinfo();
        const auto data = pattern(600);
        isp->writeflash(ST_CODE_ADDR, data);
        isp->verifyflash(ST_CODE_ADDR, data);
        isp->run();

        const auto& chip = bench.chip;
        const double bytes = static_cast<double>(chip.host_bytes().size() + chip.chip_bytes().size());
        const double bound = bytes * BYTE + chip.replies() * latency + chip.count(Step::WriteData) * PROGRAM;
        EXPECT_NEAR(bench.clock.now() - start, bound, 1e-9) << latency;
        EXPECT_EQ(chip.replies(), 1 + 2 + 3 * 3 + 3 * 3 + 2) << latency;  // sync, info, 3 blocks each way, GO
    }
}

// Behind a USB converter the chip's bytes reach the host in packets: a short reply waits for
// the latency timer, which runs out every period after the last packet (T0 is on that grid),
// while the host's bytes go out at once.
TEST(UsbConverter, AShortReplyWaitsForTheNextPacketOfTheTimer) {
    struct Case {
        double timer, sent, delivered;
    };
    const std::vector<Case> cases{
        {0.016, T0, T0 + 0.016},                  // ACK in at T0 + 2 bytes: the packet after
        {0.016, T0 + 0.010, T0 + 0.016},
        {0.016, T0 + 0.016 - BYTE, T0 + 0.032},   // in just after the packet at T0 + 16 ms
        {0.001, T0 + 0.0105, T0 + 0.011},
        {0.001, T0 + 0.0005, T0 + 0.001},
    };
    for (const auto& c : cases) {
        auto config = paced(BAUD, 0);
        config.usb_latency = c.timer;
        sim::Chip chip(config);
        send(chip, {0x7F}, c.sent);
        ASSERT_EQ(chip.output().size(), 1u);
        EXPECT_NEAR(chip.output().front().at, c.delivered, 1e-9) << c.timer << " " << c.sent;
    }
}

// A reply longer than a packet: every 62 bytes go the moment the last of them is in; what is
// left waits for the timer from the last packet, which, at 1 ms, runs out before a packet
// fills (62 bytes take 3 ms at 230400 baud) and sends the bytes that are in by then.
TEST(UsbConverter, LongRepliesGoInFullPacketsOrWhatTheTimerFinds) {
    for (const double timer : {0.016, 0.001}) {
        auto config = paced(BAUD, 0);
        config.usb_latency = timer;
        auto chip = synchronised(config);
        send(chip, {0x11, 0xEE, 0x08, 0x00, 0x00, 0x00, 0x08}, T0);
        chip.output().clear();
        const double start = 100.0;  // on the timer's grid, long after the last packet
        send(chip, {0xFF, 0x00}, start);  // read 256 bytes: ACK and data, 257 bytes
        const auto times = reply_times(chip);
        ASSERT_EQ(times.size(), 257u);
        const auto arrival = [&](std::size_t i) { return start + static_cast<double>(2 + i + 1) * BYTE; };
        const auto next_tick = [&](double t) { return start + timer * std::ceil((t - start) / timer - 1e-9); };
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double expected = timer < 62 * BYTE ? next_tick(arrival(i))
                                    : i < 248          ? arrival(i / 62 * 62 + 61)
                                                       : arrival(247) + timer;
            EXPECT_NEAR(times[i], expected, 1e-9) << timer << " byte " << i;
        }
    }
}

}  // namespace
}  // namespace tamrixisp::testing
