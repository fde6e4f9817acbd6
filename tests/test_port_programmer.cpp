// The port-bound programmer: synchronisation retried until a deadline, the opening of the
// chosen port, and writing and verifying with per-block progress.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "desktop/port_programmer.hpp"
#include "pty_sim.hpp"
#include "silent_pty.hpp"
#include "sim_bench.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

using Blocks = std::vector<std::size_t>;

// Compared as the whole message, so any text the programmer added, such as a count of attempts,
// would fail these tests.
const std::string NOT_FOUND = std::string("No MCU in boot mode found on ") + SIM_PORT;

// An index of -1 makes the fault hold for every sync byte, where an index from 0 up picks out a
// single one.
ChipConfig never_answering() { return with_faults({{Step::Sync, FaultKind::Silence, -1}}); }

// A chip that leaves the synchronisation bytes before the nth (counted from 1) unanswered.
ChipConfig answering_sync(int nth) {
    std::vector<Fault> faults;
    // Fault indices count from 0 and nth from 1: nth = 3 silences bytes 0 and 1, so the third byte
    // is the first one answered. With nth = 1 the list stays empty and the chip answers at once.
    for (int i = 0; i < nth - 1; ++i) faults.push_back({Step::Sync, FaultKind::Silence, i});
    return with_faults(std::move(faults));
}

// A link that counts the closes the programmer makes itself; dropping it is not a close.
class WatchedLink final : public SerialLink {
public:
    // Takes over the wrapped link but only refers to the counter, so the WatchedPorts that owns
    // the counter must outlive every link it opened. The tests declare the ports before the
    // programmer for that reason.
    WatchedLink(std::unique_ptr<SerialLink> link, int& closes) : link_(std::move(link)), closes_(closes) {}

    void write(std::span<const std::uint8_t> bytes) override { link_->write(bytes); }
    std::vector<std::uint8_t> read(std::size_t n) override { return link_->read(n); }
    std::vector<std::uint8_t> read_waiting(std::size_t n) override { return link_->read_waiting(n); }
    void discard_input() override { link_->discard_input(); }
    void set_line(ModemLine line, bool asserted) override { link_->set_line(line, asserted); }
    void keep_lines_at_close() override { link_->keep_lines_at_close(); }
    void close() override {
        // Counted before the call is passed on, so a close that throws is still counted, and so is
        // a repeated one.
        ++closes_;
        link_->close();
    }
    bool is_open() const override { return link_->is_open(); }
    std::optional<std::string> lost() const override { return link_->lost(); }

private:
    std::unique_ptr<SerialLink> link_;
    int& closes_;
};

// The bench's ports, with opening that takes virtual time and links that count closes.
class WatchedPorts final : public SerialPorts {
public:
    explicit WatchedPorts(SimBench& bench, double open_time = 0) : bench_(bench), open_time_(open_time) {}

    std::vector<std::string> list() override { return bench_.ports.list(); }
    std::unique_ptr<SerialLink> open(const std::string& name) override {
        auto link = bench_.ports.open(name);
        // The virtual time passes after the open has succeeded and before the caller gets the
        // link. An open that throws therefore costs no time and leaves no link behind.
        bench_.clock.sleep(open_time_);
        return std::make_unique<WatchedLink>(std::move(link), closes);
    }

    // One total for all links opened through this object; it is never reset, so a test that wants
    // a fresh count makes new ports.
    int closes = 0;

private:
    SimBench& bench_;
    double open_time_;
};

// With the default of 0 a single attempt is made. The bench's ports are used directly, so closes
// are not counted on this path.
std::unique_ptr<PortProgrammer> connect(SimBench& bench, double retry_timeout = 0) {
    return PortProgrammer::connect(bench.ports, bench.clock, SIM_PORT, {.retry_timeout = retry_timeout});
}

// The retry loop counts only an answer to a sync: what the device sent before the first (0x79
// among it) is dropped, whether a chip answers then or never.
TEST(Synchronisation, BytesSentBeforeTheSyncNeverPassForTheAnswer) {
    for (const auto& stale : {PROMPT_SAYING_YES, GPS_SENTENCE}) {
        SimBench silent(never_answering());
        sent_before_the_sync(silent.chip, stale, silent.clock.now());
        // This chip answers nothing, so a connection could only come from the stale bytes.
        EXPECT_THAT([&] { connect(silent, 3.0); }, ThrowsMessage<Error>(NOT_FOUND)) << stale;

        SimBench late(answering_sync(3));
        sent_before_the_sync(late.chip, stale, late.clock.now());
        const auto isp = connect(late, 10.0);
        // The first two bytes, one whole attempt, go unanswered and the third is acknowledged.
        // Fewer than three would mean that a stale byte had been taken for the answer.
        EXPECT_THAT(late.chip.host_bytes(), ElementsAre(ST_SYNCH, ST_SYNCH, ST_SYNCH)) << stale;
        isp->readinfo();
        EXPECT_EQ(isp->chipname, "TAMRIX") << stale;
    }
}

// The callback keeps a reference to the vector, which must therefore live as long as the callback
// is in use.
PortProgrammer::OnProgress recorder(Blocks& blocks) {
    return [&blocks](std::size_t n) { blocks.push_back(n); };
}

TEST(Synchronisation, SilentLineGivesUpAfterTheFirstAttemptEndingAtTheDeadline) {
    struct Case {
        double retry;
        std::size_t attempts;  // each sends two bytes and waits out the 1-second read time-out after each
    };
    // An attempt takes 2 s, and another starts only if the deadline is still ahead. With 2 the
    // first attempt ends exactly at the deadline, so it is the last; with 2.5 a second one runs
    // from 2 s to 4 s; with 5 the attempts end at 2, 4 and 6 s. A zero or negative time still gets
    // one attempt.
    for (const auto& c : std::vector<Case>{{0, 1}, {-3, 1}, {0.999, 1}, {1, 1}, {1.5, 1}, {2, 1}, {2.5, 2}, {5, 3}}) {
        SimBench bench(never_answering());
        WatchedPorts ports(bench);
        const double opened = bench.clock.now();
        EXPECT_THAT([&] { PortProgrammer::connect(ports, bench.clock, SIM_PORT, {.retry_timeout = c.retry}); },
                    ThrowsMessage<Error>(NOT_FOUND));
        EXPECT_EQ(bench.chip.host_bytes(), Bytes(2 * c.attempts, ST_SYNCH)) << "retry " << c.retry;
        EXPECT_DOUBLE_EQ(bench.clock.now() - opened, 2.0 * static_cast<double>(c.attempts)) << "retry " << c.retry;
        // A connection that fails for want of a chip closes the port itself, once, and not once
        // per attempt.
        EXPECT_EQ(ports.closes, 1) << "retry " << c.retry;
    }
}

TEST(Synchronisation, NackedAttemptsFollowEachOtherWithoutPause) {
    ChipConfig config = with_faults({{Step::Sync, FaultKind::Nack, -1}});
    // Only the clock ends the retry loop. If a NACK took no virtual time, the clock would stand
    // still and the deadline would never come.
    config.latency = 0.001;
    SimBench bench(config);
    const double opened = bench.clock.now();
    EXPECT_THAT([&] { connect(bench, 0.5); }, ThrowsMessage<Error>(NOT_FOUND));

    const double elapsed = bench.clock.now() - opened;
    // A NACK to the first byte ends the attempt before its second byte is sent, so here the bytes
    // sent equal the attempts, about 500 of them.
    const auto attempts = bench.chip.host_bytes().size();
    EXPECT_EQ(bench.chip.host_bytes(), Bytes(attempts, ST_SYNCH));
    // Every attempt lasts only as long as the NACK takes, and the last one is the first to
    // end at or after the deadline.
    EXPECT_NEAR(elapsed, static_cast<double>(attempts) * config.latency, 1e-9);
    EXPECT_GE(elapsed, 0.5);
    EXPECT_LT(elapsed, 0.5 + config.latency);
}

TEST(Synchronisation, AckOnTheThirdSyncLeavesThePortOpenAndSynchronised) {
    SimBench bench(answering_sync(3));
    WatchedPorts ports(bench);
    const double opened = bench.clock.now();
    const auto isp = PortProgrammer::connect(ports, bench.clock, SIM_PORT, {.retry_timeout = 5});

    EXPECT_EQ(bench.chip.host_bytes(), Bytes(3, ST_SYNCH));
    // Two read time-outs of 1 s for the unanswered bytes; the acknowledgement of the third adds
    // nothing.
    EXPECT_DOUBLE_EQ(bench.clock.now() - opened, 2.0);
    EXPECT_TRUE(isp->is_open());
    // The link that met the silent attempt is the one handed over: the port is not closed and
    // reopened between attempts.
    EXPECT_EQ(ports.closes, 0);
    EXPECT_EQ(isp->port, SIM_PORT);
    isp->readinfo();
    EXPECT_EQ(isp->chipname, "TAMRIX");
}

// A job after one that ended between two exchanges: the chip's bootloader takes the first
// byte for a command and refuses the second as its complement, which counts as found within
// the first attempt, however short the retry time. A NACK to a first byte is no chip; the
// next attempt then meets the bootloader waiting for a command.
TEST(Synchronisation, ABootloaderLeftInSessionIsFoundByTheSecondByteOfAnAttempt) {
    for (const bool cut_off_inside_a_frame : {false, true}) {
        SimBench bench;
        auto earlier = connect(bench);
        // Sends the command byte without its complement, so the bootloader still waits for the
        // second half of the frame when the next job begins.
        if (cut_off_inside_a_frame) earlier->write(Bytes{ST_CMD_GET});
        // Ends the earlier job by dropping its programmer. The chip belongs to the bench and stays
        // in its session.
        earlier.reset();
        const auto mark = bench.chip.transcript().size();
        const double opened = bench.clock.now();
        // Cut off inside a frame, the first 7F is refused at once as a wrong complement, so a
        // second attempt is needed and the retry time must be above 0. That attempt outlasts the
        // 0.5 s and still counts. Between frames, one attempt is enough.
        const auto isp = connect(bench, cut_off_inside_a_frame ? 0.5 : 0);
        EXPECT_EQ(wire_text(bench.chip, mark), cut_off_inside_a_frame ? "> 7F < 1F > 7F 7F < 1F" : "> 7F 7F < 1F");
        // The same in both cases: one 1-second time-out after the 7F taken for a command, while
        // the refusals come without delay.
        EXPECT_DOUBLE_EQ(bench.clock.now() - opened, 1.0);
        EXPECT_TRUE(isp->found_in_session());
        isp->readinfo();
        EXPECT_EQ(isp->chipname, "TAMRIX");
    }
}

TEST(Synchronisation, InfiniteOrNotANumberRetryWaitsForTheChip) {
    // Every ordered comparison with a NaN is false, so a loop that went on only while the time was
    // below the deadline would give up after its first attempt.
    for (const double retry : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        SimBench bench(answering_sync(50));
        const double opened = bench.clock.now();
        const auto isp = connect(bench, retry);
        EXPECT_TRUE(isp->is_open()) << retry;
        EXPECT_EQ(bench.chip.host_bytes(), Bytes(50, ST_SYNCH)) << retry;
        // 49 unanswered bytes at 1 s each. The 50th is the second byte of the 25th attempt, so an
        // acknowledgement counts there too.
        EXPECT_DOUBLE_EQ(bench.clock.now() - opened, 49.0) << retry;
    }
}

TEST(Opening, PortThatCannotBeOpenedFailsAtOnceWithThePlatformText) {
    SimBench bench;
    bench.ports.add_unopenable("/dev/ttyBUSY", "Device or resource busy");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/dev/ttyBUSY", "Failed to open /dev/ttyBUSY (Device or resource busy)"},
        {"/dev/ttyNONE", "Failed to open /dev/ttyNONE (No such file or directory)"},
    };
    for (const auto& [name, text] : cases) {
        const double before = bench.clock.now();
        EXPECT_THAT([&] { PortProgrammer::connect(bench.ports, bench.clock, name, {.retry_timeout = 5}); },
                    ThrowsMessage<Error>(text));
        // Exact equality: a failed open is not retried, although 5 s were allowed.
        EXPECT_EQ(bench.clock.now(), before) << name;
    }
}

TEST(Opening, TimeSpentOpeningDoesNotCountTowardsTheRetry) {
    SimBench bench(never_answering());
    WatchedPorts slow(bench, 3.0);
    EXPECT_THAT([&] { PortProgrammer::connect(slow, bench.clock, SIM_PORT, {.retry_timeout = 2.5}); },
                ThrowsMessage<Error>(NOT_FOUND));
    // Two attempts, as 2.5 s allows when counted from the opened port. Counted from before the
    // 3-second opening, the deadline would have passed already and only two bytes would be sent.
    EXPECT_EQ(bench.chip.host_bytes(), Bytes(4, ST_SYNCH));
}

// A converter pulled out while the window knocks ends the attempts with the lost line.
TEST(Opening, PortLostMidAttemptsEndsConstructionWithTheLostLine) {
    // The first byte costs a full time-out, and the line goes away at the second, inside the same
    // attempt. That gives the two bytes and the 1.0 s expected below, with no retry in the 4 s
    // left.
    SimBench bench(with_faults({{Step::Sync, FaultKind::Silence, 0}, {Step::Sync, FaultKind::Vanish, 1}}));
    WatchedPorts ports(bench);
    const double opened = bench.clock.now();
    EXPECT_THAT([&] { PortProgrammer::connect(ports, bench.clock, SIM_PORT, {.retry_timeout = 5}); },
                ThrowsMessage<Error>("Lost /dev/ttySIM0 during the connection (the device was disconnected): the chip "
                                     "is unchanged"));
    EXPECT_EQ(bench.chip.host_bytes(), Bytes(2, ST_SYNCH));
    EXPECT_DOUBLE_EQ(bench.clock.now() - opened, 1.0);
    EXPECT_EQ(ports.closes, 0);  // released with the object, not closed by the attempts
}

TEST(BlockProgress, WriteAndVerifyReportEachBlockOfTheImage) {
    struct Case {
        std::uint32_t addr;
        std::size_t size;
        Blocks blocks;
    };
    // Blocks are cut by count from the start of the data, not at address boundaries, so an address
    // 5 higher gives the same sizes. 512 bytes leave no empty last block, and an empty image
    // reports nothing.
    for (const auto& c : std::vector<Case>{{ST_FLASH_ADDR, 600, {256, 256, 88}},
                                           {ST_FLASH_ADDR + 5, 600, {256, 256, 88}},
                                           {ST_FLASH_ADDR, 512, {256, 256}},
                                           {ST_FLASH_ADDR, 1, {1}},
                                           {ST_FLASH_ADDR, 0, {}}}) {
        const auto data = pattern(c.size);
        SimBench plain;
        const auto reference = connect(plain);
        // Taken after connecting, so that the comparison covers the write alone.
        const auto plain_mark = plain.mark();
        reference->writeflash(c.addr, data);

        SimBench bench;
        const auto isp = connect(bench);
        const auto mark = bench.mark();
        Blocks written, verified;
        isp->writeflash_progress(c.addr, data, recorder(written));
        // Reporting progress must not change what goes over the line: the bytes sent are those of
        // the plain write.
        EXPECT_EQ(bench.sent_since(mark), plain.sent_since(plain_mark)) << c.size;
        EXPECT_EQ(written, c.blocks) << c.size;

        isp->verifyflash_progress(c.addr, data, recorder(verified));
        EXPECT_EQ(verified, c.blocks) << c.size;
        EXPECT_EQ(bench.chip.count(Step::ReadCmd), static_cast<int>(c.blocks.size())) << c.size;
    }
}

TEST(BlockProgress, RefusedBlockIsNotReported) {
    // Index 1 is the second block, which starts 256 bytes in, at 0x08000100. Only the first block,
    // already acknowledged, is reported.
    SimBench bench(with_faults({{Step::WriteData, FaultKind::Nack, 1}}));
    const auto isp = connect(bench);
    Blocks written;
    EXPECT_THAT([&] { isp->writeflash_progress(ST_FLASH_ADDR, pattern(600), recorder(written)); },
                ThrowsMessage<Error>("Failed to write to address 0x08000100"));
    EXPECT_THAT(written, ElementsAre(256));
    EXPECT_TRUE(isp->is_open());
}

TEST(BlockProgress, CallbackMayBeAbsent) {
    SimBench bench;
    const auto isp = connect(bench);
    const auto data = pattern(300);
    isp->writeflash_progress(ST_FLASH_ADDR, data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip.flash().begin()));
    isp->verifyflash_progress(ST_FLASH_ADDR, data);
    // 300 bytes are read back as 256 and 44.
    EXPECT_EQ(bench.chip.count(Step::ReadCmd), 2);
}

TEST(Verification, StopsAtTheFirstBadBlock) {
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        std::string error;
        // Counts the read that fails as well, so in each row it is one more than the number of
        // blocks reported.
        int block_reads;
        Blocks reported;
    };
    const std::string failed = "Verification failed";
    for (const auto& c : std::vector<Case>{
             {"second block stored altered", {{Step::WriteData, FaultKind::AlterWrite, 1}}, failed, 2, {256}},
             {"first block read back one byte short", {{Step::ReadData, FaultKind::Short, 0}}, failed, 1, {}},
             {"last byte of the first block read back altered",
              {{Step::ReadData, FaultKind::CorruptLast, 0}},
              failed,
              1,
              {}},
             {"last block read back one byte short", {{Step::ReadData, FaultKind::Short, 2}}, failed, 3, {256, 256}},
             {"second block not read back", {{Step::ReadData, FaultKind::Silence, 1}}, failed, 2, {256}},
             {"read of the second block refused",
              {{Step::ReadCmd, FaultKind::Nack, 1}},
              "Device has not acknowledged the command 0x11",
              2,
              {256}}}) {
        SimBench bench(with_faults(c.faults));
        const auto isp = connect(bench);
        const auto data = pattern(600);
        // Has to succeed even where the fault alters what is stored, so that the error comes from
        // the verify and not from the write.
        isp->writeflash(ST_FLASH_ADDR, data);
        Blocks verified;
        EXPECT_THAT([&] { isp->verifyflash_progress(ST_FLASH_ADDR, data, recorder(verified)); },
                    ThrowsMessage<Error>(c.error))
            << c.what;
        EXPECT_EQ(bench.chip.count(Step::ReadCmd), c.block_reads) << c.what;
        EXPECT_EQ(verified, c.reported) << c.what;
        // A failed verify leaves the port open; closing it is left to the caller.
        EXPECT_TRUE(isp->is_open()) << c.what;
    }
}

// One attempt: its two bytes, and no third.
TEST(RealSerial, RetryZeroOnASilentPseudoTerminalMakesOneAttempt) {
    SilentPty pty;
    ListedPorts ports({pty.path()});
    // No options are given, so this also pins the default retry time as zero. The clock is the
    // real one, and the time-outs are really waited out.
    EXPECT_THAT([&] { PortProgrammer::connect(ports, system_clock(), pty.path()); },
                ThrowsMessage<Error>("No MCU in boot mode found on " + pty.path()));
    EXPECT_EQ(pty.received(), std::string(2, static_cast<char>(ST_SYNCH)));
}

}  // namespace
}  // namespace tamrixisp::testing
