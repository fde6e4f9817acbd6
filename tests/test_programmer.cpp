// The bootloader client against the simulated chip: bytes on the wire, replies, errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "base/error.hpp"
#include "sim_bench.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Puts the chip into its firmware (deaf to the line), so the test scripts the replies.
void script(SimBench& bench, Programmer& isp, std::vector<sim::TimedByte> replies) {
    // Both halves of Go are needed: sendcommand and sendaddress each take their own ACK, so the
    // chip has left its bootloader and no reply of its own is pending when the scripted ones go
    // in.
    isp.sendcommand(ST_CMD_GO);
    isp.sendaddress(ST_CODE_ADDR);
    // Callers give times relative to this moment, and the chip's output queue holds clock times. A
    // reply at 1.5 therefore becomes readable 1.5 s from now.
    for (auto& reply : replies) reply.at += bench.clock.now();
    // Assigning replaces whatever the queue held, so the first byte a test reads is its own first
    // reply.
    bench.chip.output().assign(replies.begin(), replies.end());
}

// The fifth byte is the XOR of the four address bytes: 0x1F ^ 0xFF is 0xE0, and 0xE0 ^ 0xF8 ^ 0x00
// is 0x18.
TEST(Framing, AddressesGoOutMostSignificantFirstWithXorChecksum) {
    const std::vector<std::pair<std::uint32_t, Bytes>> cases{
        {0x08000000, {0x08, 0x00, 0x00, 0x00, 0x08}},
        {0x08000100, {0x08, 0x00, 0x01, 0x00, 0x09}},
        {0x1FFFF800, {0x1F, 0xFF, 0xF8, 0x00, 0x18}},
    };
    for (const auto& [addr, wire] : cases) {
        SimBench bench;
        auto isp = bench.connect();
        // An address is only the second half of an exchange, so the chip must have a command that
        // expects one. The mark comes after it, which keeps 0x11 0xEE out of the comparison.
        isp->sendcommand(ST_CMD_READ);
        const auto mark = bench.mark();
        isp->sendaddress(addr);
        EXPECT_EQ(bench.sent_since(mark), wire) << std::hex << addr;
    }
}

TEST(Framing, CommandsGoOutWithTheirComplement) {
    SimBench bench;
    auto isp = bench.connect();
    auto mark = bench.mark();
    isp->sendcommand(ST_CMD_GET);
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x00, 0xFF}));
    // sendcommand takes only the ACK. The length byte, the twelve bytes of the block and the
    // closing ACK are still waiting, 14 in all, and the next sendcommand would take the first of
    // them for its own answer.
    isp->read(64);  // the rest of the Get reply

    mark = bench.mark();
    // The complement 0x80 is correct here, so the failure is about the command code itself: a
    // bootloader already in session does not accept 0x7F as a command.
    EXPECT_THAT([&] { isp->sendcommand(ST_SYNCH); },
                ThrowsMessage<Error>("Device has not acknowledged the command 0x7f"));
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x7F, 0x80}));
}

TEST(Framing, AnythingButAckFailsTheCommandWithOneText) {
    // A refusal, a time-out and a stray byte all give the same message, so a caller learns which
    // command failed but not how.
    for (const auto kind : {FaultKind::Nack, FaultKind::Silence, FaultKind::WrongByte}) {
        SimBench bench(with_faults({{Step::Get, kind}}));
        auto isp = bench.connect();
        EXPECT_THAT([&] { isp->sendcommand(ST_CMD_GET); },
                    ThrowsMessage<Error>("Device has not acknowledged the command 0x00"));
    }
}

TEST(Framing, AddressWithoutAckFails) {
    SimBench bench(with_faults({{Step::ReadAddr, FaultKind::Nack}}));
    auto isp = bench.connect();
    // The Read command is acknowledged and only the address is refused, which gives the address
    // its own error text instead of the one that names a command.
    isp->sendcommand(ST_CMD_READ);
    EXPECT_THAT([&] { isp->sendaddress(ST_FLASH_ADDR); }, ThrowsMessage<Error>("Failed to send address"));
}

TEST(Framing, AddressBeyond32BitsFailsBeforeAnyByte) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    // 0x100000000 is the first value that needs a 33rd bit. Cut to four bytes it would go out as
    // address 0.
    EXPECT_THAT([&] { isp->sendaddress(0x100000000ull); }, ThrowsMessage<Error>(HasSubstr("beyond 32 bits")));
    // The ull suffix keeps the sum in 64 bits, where it reaches 0x100000000; in 32 bits it would
    // wrap to 0 and look like a valid address. The data must not be empty either, as a write of
    // nothing sends nothing and would not get as far as the address.
    EXPECT_THAT([&] { isp->writeflash(0xFFFFFF00ull + 0x100, Bytes{1}); }, ThrowsMessage<Error>(HasSubstr("beyond 32 bits")));
    // Only the Write Memory command of the second call went out, never an address.
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x31, 0xCE}));
}

TEST(Framing, CheckreplyReadsOneByteAndNeverThrows) {
    SimBench bench;
    auto isp = bench.connect();
    // Two ACKs in a row show that a call takes one byte and leaves the next in place: had the
    // first call drained the line, the second would have met silence.
    script(bench, *isp, {{0, ST_REPLY_ACK}, {0, ST_REPLY_ACK}, {0, ST_REPLY_NACK}, {0, 0x42}});
    EXPECT_TRUE(isp->checkreply());
    EXPECT_TRUE(isp->checkreply());
    EXPECT_FALSE(isp->checkreply());
    EXPECT_FALSE(isp->checkreply());
    // The four scripted bytes are used up by now, so the next call has nothing to read and its
    // whole duration is the time-out of one second.
    const double before = bench.clock.now();
    EXPECT_FALSE(isp->checkreply());  // silence: the full time-out
    EXPECT_DOUBLE_EQ(bench.clock.now() - before, 1.0);
}

TEST(InfoReply, IsCutByCountAndClosedByAck) {
    SimBench bench;
    auto isp = bench.connect();
    // Length 2 means three bytes; an ACK value inside the block is data.
    script(bench, *isp, {{0, 0x79}, {0, 0x02}, {0, 0x79}, {0, 0x1F}, {0, 0x79}, {0, 0x79}});
    // The first 0x79 acknowledges the command, 0x02 announces 2 + 1 bytes, the next three are the
    // block, and the last 0x79 closes it. Stopping at the first ACK value would have returned an
    // empty block.
    EXPECT_EQ(isp->readinfostream(ST_CMD_GET), (Bytes{0x79, 0x1F, 0x79}));
}

TEST(InfoReply, ShortBlockFollowedByItsAckFailsToReadInfo) {
    // With the block cut short and its ACK right behind, the ACK is counted as the missing data
    // byte. Nothing is then left to close the reply, and that is what fails.
    SimBench bench(with_faults({{Step::Get, FaultKind::Short}}));
    auto isp = bench.connect();
    EXPECT_THAT([&] { isp->readinfostream(ST_CMD_GET); }, ThrowsMessage<Error>("Failed to read info"));
}

TEST(InfoReply, ShortBlockAtTheTimeOutIsReturnedShort) {
    SimBench bench;
    auto isp = bench.connect();
    // Length 3 announces four bytes, but two arrive. The read gives up after one second with 0xAA
    // 0xBB, and the closing ACK at 1.5 s falls into the wait that follows. Had it come at once, it
    // would have been taken for the third data byte.
    script(bench, *isp, {{0, 0x79}, {0, 0x03}, {0, 0xAA}, {0, 0xBB}, {1.5, 0x79}});
    EXPECT_EQ(isp->readinfostream(ST_CMD_GET), (Bytes{0xAA, 0xBB}));
}

TEST(InfoReply, MissingLengthByteFails) {
    SimBench bench;
    auto isp = bench.connect();
    // The command is acknowledged and then the line goes quiet. Without a length the size of the
    // block is unknown, so this is an error and not an empty reply.
    script(bench, *isp, {{0, 0x79}});
    EXPECT_THAT([&] { isp->readinfostream(ST_CMD_PID); }, ThrowsMessage<Error>(HasSubstr("reply length")));
}

TEST(Discovery, SkipsUnusablePortsAndKeepsTheFirstChip) {
    sim::VirtualClock clock;
    sim::Chip nacking(with_faults({{Step::Sync, FaultKind::Nack}}));
    sim::Chip first({}), second({});
    sim::SimPorts ports(clock);
    // Ports are probed in the order they are added, so each kind of unusable port stands in front
    // of the first good chip and has to be passed over.
    ports.add_unopenable("/dev/ttyBUSY", "Device or resource busy");
    ports.add_silent("/dev/ttySILENT");
    ports.add_chip("/dev/ttyNACK", nacking);
    ports.add_chip("/dev/ttyFIRST", first);
    ports.add_chip("/dev/ttySECOND", second);

    auto isp = Programmer::connect(ports, clock);
    EXPECT_EQ(isp->port, "/dev/ttyFIRST");
    EXPECT_TRUE(isp->is_open());
    EXPECT_EQ(ports.opens("/dev/ttySILENT"), 1);
    // The search ends at the first chip that answers; later ports are not even opened, so the
    // devices behind them are left undisturbed.
    EXPECT_EQ(ports.opens("/dev/ttySECOND"), 0);
    EXPECT_THAT(first.host_bytes(), ElementsAre(0x7F));
    // A NACK is an answer, so this port gets a single sync byte. The second is kept for silence.
    EXPECT_THAT(nacking.host_bytes(), ElementsAre(0x7F));
}

// Only an answer to the sync counts: what a device sent before it (0x79 among it) is dropped,
// on a device that never answers and in front of a chip that does.
TEST(Discovery, BytesSentBeforeTheSyncNeverPassForTheAnswer) {
    for (const auto& stale : {PROMPT_SAYING_YES, GPS_SENTENCE}) {
        sim::VirtualClock clock;
        // The third field of a fault says which occurrence of the step it hits, counted from 0; -1
        // hits each one. Here both sync bytes must go unanswered.
        sim::Chip silent(with_faults({{Step::Sync, FaultKind::Silence, -1}})), chip({});
        // Stamped with the present time, these bytes are already waiting when the port is opened,
        // ahead of any answer to the sync.
        sent_before_the_sync(silent, stale, clock.now());
        sent_before_the_sync(chip, stale, clock.now());
        sim::SimPorts ports(clock);
        ports.add_chip("/dev/ttyCHATTY", silent);
        ports.add_chip("/dev/ttyCHIP", chip);

        auto isp = Programmer::connect(ports, clock);
        EXPECT_EQ(isp->port, "/dev/ttyCHIP") << stale;
        // Two sync bytes prove that the old bytes were dropped: had they been judged as an answer,
        // it would not have been silence and no second byte would have followed.
        EXPECT_THAT(silent.host_bytes(), ElementsAre(ST_SYNCH, ST_SYNCH)) << stale;
        EXPECT_THAT(chip.host_bytes(), ElementsAre(ST_SYNCH)) << stale;
        isp->readinfo();  // the ACK of the sync was taken, not left to shift every later reply
        EXPECT_EQ(isp->chipname, "TAMRIX") << stale;
    }
}

// What came back from a second synchronisation byte, sent after the first met silence: a
// NACK there is a bootloader in session; any other answer means what it would to the first.
TEST(SyncAnswer, TheSecondBytesNackIsABootloaderInSessionAndTheRestAsForTheFirst) {
    struct Case {
        Bytes bytes;
        Answer first, second;
    };
    // The first byte decides: a NACK followed by 0x42 is judged like a NACK alone. The two
    // functions differ only in what a NACK means.
    for (const auto& c : std::vector<Case>{{{}, Answer::Silence, Answer::Silence},
                                           {{ST_REPLY_ACK}, Answer::Ack, Answer::Ack},
                                           {{ST_REPLY_NACK}, Answer::Nack, Answer::InSession},
                                           {{ST_REPLY_NACK, 0x42}, Answer::Nack, Answer::InSession},
                                           {{ST_SYNCH}, Answer::Echo, Answer::Echo},
                                           {{0x6C, 0x6F, 0x67}, Answer::Other, Answer::Other}}) {
        const auto first = judge_answer(c.bytes), second = judge_second_answer(c.bytes);
        EXPECT_EQ(first.kind, c.first) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(second.kind, c.second) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(second.bytes, c.bytes);
        EXPECT_EQ(second.found(), c.second == Answer::Ack || c.second == Answer::InSession);
    }
    // A NACK to the first sync byte does not count as a chip found, although the same byte after
    // the second one does.
    EXPECT_FALSE(judge_answer(Bytes{ST_REPLY_NACK}).found());
}

// The model under the cases below: a bootloader in session takes 0x7F for a command and waits
// for its complement in silence; a wrong complement is refused with a NACK, after which it
// takes a command again.
TEST(SimulatedChip, InSessionTakesASyncByteForACommandAndRefusesAWrongComplement) {
    sim::Chip chip({});
    // The three bytes are the sync and then a complete Get frame, 0x00 with its complement 0xFF,
    // which leaves the chip in session and between frames. The cast gives the braced list a single
    // element type, which the loop needs.
    for (const std::uint8_t byte : {ST_SYNCH, ST_CMD_GET, std::uint8_t{0xFF}}) chip.receive(byte, 0);  // a run's start
    chip.output().clear();
    chip.receive(ST_SYNCH, 1);
    EXPECT_TRUE(chip.output().empty());
    EXPECT_FALSE(chip.between_frames());  // waiting for the complement
    // The complement of 0x7F is 0x80, so a second 0x7F completes the frame wrongly and draws the
    // NACK.
    chip.receive(ST_SYNCH, 2);
    ASSERT_EQ(chip.output().size(), 1u);
    EXPECT_EQ(chip.output().front().byte, ST_REPLY_NACK);
    EXPECT_TRUE(chip.between_frames());
    chip.output().clear();
    chip.receive(ST_CMD_GET, 3);
    chip.receive(0xFF, 3);
    ASSERT_FALSE(chip.output().empty());
    EXPECT_EQ(chip.output().front().byte, ST_REPLY_ACK);
    // One Get came from the setup and one from just now. The sync count stays at 1 because the two
    // later 0x7F bytes were taken as a command and its complement.
    EXPECT_EQ(chip.count(Step::Get), 2);
    EXPECT_EQ(chip.count(Step::Sync), 1);
}

// A chip as an earlier run, or its own start, left it for discovery to meet.
struct MetChip {
    const char* name;
    void (*before)(SimBench&);  // what was done to the chip before this run, if anything
    std::vector<Fault> faults;
    // Written as wire_text prints it: bytes after ">" come from the host, bytes after "<" from the
    // chip.
    std::string wire;  // discovery's bytes on the chip's line
    Answer answer;     // what discovery made of them
    double seconds;    // how long discovery waited on the chip's port
};

// GoogleTest finds this function by the argument's type and prints the case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const MetChip& c, std::ostream* os) { *os << c.name; }

class SecondSync : public ::testing::TestWithParam<MetChip> {};

// A chip found on the first port stops discovery there, and goes on with Get; one passed over
// leaves discovery to the next port.
TEST_P(SecondSync, IsSentOnlyAfterSilenceAndFindsABootloaderInSessionOrOneThatCameUpLate) {
    const auto& c = GetParam();
    SimBench bench(with_faults(c.faults));
    // This uses a connection of its own, which is gone when the function returns, while the chip
    // keeps the state it was left in. It must run before the mark and the start time below, or its
    // traffic and waiting would be counted as discovery's.
    if (c.before) c.before(bench);
    sim::Chip next({});
    // Added behind the bench's own port, this chip gives discovery somewhere to go when the first
    // port is passed over, so connect succeeds in both kinds of case.
    bench.ports.add_chip("/dev/ttyNEXT", next);
    const auto mark = bench.chip.transcript().size();
    std::vector<SkippedPort> skipped;
    const double start = bench.clock.now();

    auto isp = Programmer::connect(bench.ports, bench.clock, {.skipped = &skipped});
    EXPECT_EQ(wire_text(bench.chip, mark), c.wire);
    EXPECT_DOUBLE_EQ(bench.clock.now() - start, c.seconds);  // the next port's chip answers at once
    const bool found = c.answer == Answer::Ack || c.answer == Answer::InSession;
    if (!found) {
        EXPECT_EQ(isp->port, "/dev/ttyNEXT");
        // The size is asserted and not merely expected, because the next line indexes the vector.
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].answer.kind, c.answer);
        return;
    }
    EXPECT_EQ(isp->port, SIM_PORT);
    EXPECT_EQ(isp->found_in_session(), c.answer == Answer::InSession);
    EXPECT_THAT(skipped, ::testing::IsEmpty());
    EXPECT_EQ(bench.ports.opens("/dev/ttyNEXT"), 0);
    isp->readinfo();
    // The first command after discovery must be understood as a command, so no half-finished frame
    // may be left behind. In the Get reply 0x0B announces twelve bytes, the version and eleven
    // commands; in the next one 0x01 announces the two bytes of the ID.
    EXPECT_EQ(wire_text(bench.chip, mark), c.wire + " > 00 FF < 79 0B 31 00 01 02 11 21 31 44 63 73 82 92 79 > 02 FD < "
                                                    "79 01 04 30 79");
    EXPECT_EQ(isp->chipname, "TAMRIX");
}

// A run that ended between two exchanges (an error, a stop): the bootloader waits for a command.
void ended_between_exchanges(SimBench& bench) { bench.connect()->readinfo(); }
// A run cut off inside a frame: the bootloader has a command byte and waits for its complement.
void cut_off_inside_a_frame(SimBench& bench) { bench.connect()->write(Bytes{ST_CMD_GET}); }

// The times follow from one second per unanswered sync. A chip left in session takes the first
// 0x7F as a command in silence and refuses the second, so 1.0. One that never answers costs 2.0.
// One cut off after 0x00 was waiting for 0xFF, so the first 0x7F is refused at once: 0.0, and a
// NACK at that point passes the port over.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondSync,
    ::testing::Values(MetChip{"left_in_session", ended_between_exchanges, {}, "> 7F 7F < 1F", Answer::InSession, 1.0},
                      MetChip{"came_up_late", nullptr, {{Step::Sync, FaultKind::Silence, 0}}, "> 7F 7F < 79",
                              Answer::Ack, 1.0},
                      MetChip{"in_boot_mode", nullptr, {}, "> 7F < 79", Answer::Ack, 0.0},
                      MetChip{"never_answers", nullptr, {{Step::Sync, FaultKind::Silence, -1}}, "> 7F 7F",
                              Answer::Silence, 2.0},
                      MetChip{"cut_off_inside_a_frame", cut_off_inside_a_frame, {}, "> 7F < 1F", Answer::Nack, 0.0}),
    [](const auto& info) { return info.param.name; });

TEST(Discovery, FailsAtOnceWithoutPorts) {
    sim::VirtualClock clock;
    sim::SimPorts ports(clock);
    const double before = clock.now();
    EXPECT_THAT([&] { Programmer::connect(ports, clock); }, ThrowsMessage<Error>("No MCU in boot mode found"));
    // Exact equality is meant: with nothing to probe, not even one time-out may pass.
    EXPECT_EQ(clock.now(), before);
}

TEST(Discovery, FailsWhenNoPortAnswers) {
    sim::VirtualClock clock;
    sim::SimPorts ports(clock);
    ports.add_silent("/dev/ttyA");
    ports.add_unopenable("/dev/ttyB", "Permission denied");
    EXPECT_THAT([&] { Programmer::connect(ports, clock); }, ThrowsMessage<Error>("No MCU in boot mode found"));
}

TEST(Discovery, RecordsThePortsItPassesOverInProbeOrderAndStillSkipsThem) {
    // The list of skipped ports must be the same whether connect returns or throws. It belongs to
    // the caller, so it survives the exception and can explain the failure.
    for (const bool chip_listed : {true, false}) {
        sim::VirtualClock clock;
        sim::Chip chip({});
        sim::SimPorts ports(clock);
        ports.add_unopenable("/dev/ttyDENIED", "permission denied: add your user to the dialout group");
        ports.add_silent("/dev/ttySILENT");
        ports.add_unopenable("/dev/ttyGONE", "No such file or directory");
        if (chip_listed) ports.add_chip("/dev/ttyCHIP", chip);

        std::vector<SkippedPort> skipped;
        try {
            EXPECT_EQ(Programmer::connect(ports, clock, {.skipped = &skipped})->port, "/dev/ttyCHIP");
            // Reached only if connect returned, just as the handler below is reached only if it
            // threw; each checks that its outcome belongs to this round.
            EXPECT_TRUE(chip_listed);
        } catch (const Error& e) {
            EXPECT_FALSE(chip_listed);
            EXPECT_STREQ(e.what(), "No MCU in boot mode found");
        }
        ASSERT_EQ(skipped.size(), 3u) << chip_listed;
        EXPECT_EQ(skipped[0].port, "/dev/ttyDENIED");
        EXPECT_EQ(skipped[0].open_error, "permission denied: add your user to the dialout group");
        EXPECT_EQ(skipped[1].port, "/dev/ttySILENT");
        // An empty open_error marks a port that did open, and only then does the answer say why it
        // was passed over.
        EXPECT_EQ(skipped[1].open_error, "");
        EXPECT_EQ(skipped[1].answer.kind, Answer::Silence);
        EXPECT_EQ(skipped[2].port, "/dev/ttyGONE");
        EXPECT_EQ(skipped[2].open_error, "No such file or directory");
        EXPECT_EQ(ports.opens("/dev/ttySILENT"), 1);
    }
}

// A device that goes away while it is probed may not be the one with the chip: the search
// goes on, and the port is named with the loss should no chip turn up.
TEST(Discovery, APortLostWhileProbedIsSkippedAndProbingGoesOn) {
    sim::VirtualClock clock;
    sim::Chip vanishing(with_faults({{Step::Sync, FaultKind::Vanish}}));
    sim::Chip good({});
    sim::SimPorts ports(clock);
    ports.add_chip("/dev/ttyGONE", vanishing);
    ports.add_chip("/dev/ttyGOOD", good);
    std::vector<SkippedPort> skipped;
    const auto isp = Programmer::connect(ports, clock, {.skipped = &skipped});
    EXPECT_EQ(isp->port, "/dev/ttyGOOD");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped_port_line(skipped[0]), "INFO: Lost /dev/ttyGONE while probing it (the device was disconnected)");
}

// The expected values come from the chip's two replies: info is the whole Get block of twelve
// bytes, ver its first byte and cmds the other eleven, while pid joins 0x04 and 0x30 into 0x430.
TEST(ReadInfo, SendsGetThenGetIdAndSetsTheFields) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    isp->readinfo();
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x00, 0xFF, 0x02, 0xFD}));
    EXPECT_EQ(isp->ver, 0x31);
    EXPECT_EQ(isp->verstr, "3.1");
    EXPECT_THAT(isp->cmds, ElementsAre(0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92));
    EXPECT_EQ(isp->info.size(), 12u);
    EXPECT_EQ(isp->pid, 0x430u);
    EXPECT_EQ(isp->chipname, "TAMRIX");
    EXPECT_EQ(isp->option_address, 0x1FFFF800u);
    ASSERT_TRUE(isp->device);
    EXPECT_EQ(isp->device->name, "TAMRIX");
}

TEST(ReadInfo, VersionTextUsesHighNibbleAndLowThreeBits) {
    // In 0x3A the low nibble is binary 1010, whose low three bits make 2, hence 3.2; in 0x38 they
    // make 0. The high nibble is printed as a hexadecimal digit, so 0xA1 gives a.1.
    const std::vector<std::pair<std::uint8_t, std::string>> cases{
        {0x31, "3.1"}, {0x10, "1.0"}, {0x3A, "3.2"}, {0x38, "3.0"}, {0xA1, "a.1"}};
    for (const auto& [version, text] : cases) {
        ChipConfig config;
        config.version = version;
        SimBench bench(config);
        auto isp = bench.connect();
        isp->readinfo();
        EXPECT_EQ(isp->verstr, text);
    }
}

TEST(ReadInfo, UnsupportedChipKeepsWhatWasReadBeforeTheFailure) {
    // The ID bytes are joined most significant first, however many there are, and padded to at
    // least four digits: 0x00 0x12 prints as 0x0012, and three bytes print as 0x10203.
    for (const auto& [pid, text] : std::vector<std::pair<Bytes, std::string>>{
             {{0x04, 0x10}, "Unsupported chip (ID: 0x0410)"},
             {{0x00, 0x12}, "Unsupported chip (ID: 0x0012)"},
             {{0x01, 0x02, 0x03}, "Unsupported chip (ID: 0x10203)"}}) {
        ChipConfig config;
        config.pid = pid;
        SimBench bench(config);
        auto isp = bench.connect();
        // A value set beforehand tells a field that was left alone from one that was overwritten
        // with an empty name.
        isp->chipname = "untouched";
        EXPECT_THAT([&] { isp->readinfo(); }, ThrowsMessage<Error>(text));
        EXPECT_EQ(isp->verstr, "3.1");
        EXPECT_FALSE(isp->device);
        EXPECT_EQ(isp->chipname, "untouched");
        EXPECT_EQ(isp->option_address, 0u);
    }
}

TEST(ReadOption, SendsReadOfEightOptionBytes) {
    SimBench bench;
    auto isp = bench.connect();
    // readoption reads from option_address, which stays 0 until readinfo has recognised the chip.
    isp->readinfo();
    const auto mark = bench.mark();
    EXPECT_TRUE(isp->readoption());
    // After the Read command and the address with its checksum 0x18 comes the length byte, one
    // less than the count, so 0x07 asks for eight bytes; 0xF8 is its complement.
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x11, 0xEE, 0x1F, 0xFF, 0xF8, 0x00, 0x18, 0x07, 0xF8}));
}

TEST(ReadOption, AnyRefusalMeansLockedButMissingDataDoesNot) {
    // A read is acknowledged at three points, and a refusal at any one of them must give false and
    // not an exception.
    for (const auto step : {Step::ReadCmd, Step::ReadAddr, Step::ReadLen}) {
        SimBench bench(with_faults({{step, FaultKind::Nack}}));
        auto isp = bench.connect();
        isp->readinfo();
        EXPECT_FALSE(isp->readoption());
    }
    // All three ACKs arrive here and only the data is missing. The chip accepted the read, so it
    // does not count as locked.
    SimBench silent(with_faults({{Step::ReadData, FaultKind::Silence}}));
    auto isp = silent.connect();
    isp->readinfo();
    EXPECT_TRUE(isp->readoption());

    SimBench protected_chip(locked_chip());
    auto locked_isp = protected_chip.connect();
    locked_isp->readinfo();
    EXPECT_FALSE(locked_isp->readoption());
}

TEST(Erase, ChoosesExtendedEraseWhenOffered) {
    for (const bool extended : {true, false}) {
        ChipConfig config;
        config.extended_erase = extended;
        SimBench bench(config);
        auto isp = bench.connect();
        // What the chip offers is learned from the Get reply, so this has to come before erase can
        // choose between the two commands.
        isp->readinfo();
        // Fresh flash could read 0xFF without any erase; writing 1 first makes the check of
        // flash()[0] at the end mean something.
        isp->writeflash(ST_FLASH_ADDR, Bytes{1, 2, 3});
        const auto mark = bench.mark();
        const double before = bench.clock.now();
        isp->erase();
        EXPECT_GE(bench.clock.now() - before, 1.0);
        // The extended form sends 0xFF 0xFF and their XOR, 0x00. The plain form sends a single
        // 0xFF and its complement, also 0x00.
        EXPECT_EQ(bench.sent_since(mark), extended ? (Bytes{0x44, 0xBB, 0xFF, 0xFF, 0x00}) : (Bytes{0x43, 0xBC, 0xFF, 0x00}));
        EXPECT_EQ(bench.chip.flash()[0], 0xFF);
    }
}

TEST(Erase, AckDuringThePauseCountsAndTooSlowAnEraseFails) {
    // erase pauses for about a second and then waits up to one more for the ACK. At 0.5 s the ACK
    // arrives during the pause and must still be there afterwards, 1.9 s falls within the wait,
    // and 2.5 s is past both.
    const std::vector<std::pair<double, bool>> cases{{0.5, true}, {1.9, true}, {2.5, false}};
    for (const auto& [erase_time, succeeds] : cases) {
        ChipConfig config;
        config.erase_time = erase_time;
        SimBench bench(config);
        auto isp = bench.connect();
        isp->readinfo();
        if (succeeds)
            EXPECT_NO_THROW(isp->erase()) << erase_time;
        else
            EXPECT_THAT([&] { isp->erase(); }, ThrowsMessage<Error>("Failed to erase chip"));
    }
}

TEST(Protection, LockedChipIsUnlockedResynchronisedAndErased) {
    SimBench bench(locked_chip());
    // Set directly in the model's memory, because a locked chip has to start out with contents for
    // the erase to be visible.
    bench.chip.flash()[0] = 0x12;
    auto isp = bench.connect();
    isp->readinfo();
    EXPECT_FALSE(isp->readoption());
    isp->unlock_and_resynchronise();
    // The transcript holds everything since the connection, discovery included, so only its end is
    // compared.
    EXPECT_THAT(wire_text(bench.chip), EndsWith(LOCKED_CHIP_SEQUENCE + " A5 FF FF FF FF FF FF FF"));
    EXPECT_FALSE(bench.chip.locked());
    EXPECT_EQ(bench.chip.flash()[0], 0xFF);
}

TEST(Protection, ResynchronisationAfterTheUnlockNeedsItsAck) {
    for (const auto kind : {FaultKind::Nack, FaultKind::Silence, FaultKind::WrongByte}) {
        SimBench bench(locked_chip({{Step::Sync, kind, 1}}));  // sync 0 was the connection's
        auto isp = bench.connect();
        isp->readinfo();
        const auto mark = bench.mark();
        EXPECT_THAT([&] { isp->unlock_and_resynchronise(); },
                    ThrowsMessage<Error>("Device has not acknowledged the command 0x7f"));
        // The resynchronisation goes through sendcommand, so 0x7F travels with its complement
        // 0x80, unlike the bare 0x7F of discovery. Without an ACK to it the session has no
        // footing, and no further command may follow.
        EXPECT_EQ(bench.sent_since(mark), (Bytes{0x92, 0x6D, 0x7F, 0x80}));  // and nothing after it
    }
}

TEST(Protection, LockNeedsTwoAcks) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    isp->lock();
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x82, 0x7D}));
    EXPECT_TRUE(bench.chip.locked());
}

TEST(Protection, MissingSecondAckFails) {
    // The first ACK only accepts the command; the second reports that the work is done. Silence
    // and a NACK in its place are both failures.
    SimBench unlocking(with_faults({{Step::UnlockDone, FaultKind::Silence}}));
    auto isp = unlocking.connect();
    EXPECT_THAT([&] { isp->unlock(); }, ThrowsMessage<Error>("Failed to unlock chip"));
    SimBench locking(with_faults({{Step::LockDone, FaultKind::Nack}}));
    auto isp2 = locking.connect();
    EXPECT_THAT([&] { isp2->lock(); }, ThrowsMessage<Error>("Failed to lock chip"));
}

TEST(Memory, WritesInBlocksOf256WithLengthAndChecksum) {
    SimBench bench;
    auto isp = bench.connect();
    const auto data = pattern(300);
    const auto mark = bench.mark();
    isp->writeflash(ST_FLASH_ADDR, data);

    auto block = [&](std::size_t from, std::size_t n) {
        // The length byte holds the count less one, which lets 256 fit into a byte: 256 gives 0xFF
        // and the remaining 44 give 0x2B.
        Bytes frame{static_cast<std::uint8_t>(n - 1)};
        // The checksum starts from the length byte, so that byte is covered along with the data.
        std::uint8_t checksum = frame[0];
        for (std::size_t i = from; i < from + n; ++i) checksum ^= data[i];
        frame.insert(frame.end(), data.begin() + from, data.begin() + from + n);
        frame.push_back(checksum);
        return frame;
    };
    EXPECT_EQ(bench.sent_since(mark), concat({{0x31, 0xCE, 0x08, 0x00, 0x00, 0x00, 0x08}, block(0, 256),
                                              {0x31, 0xCE, 0x08, 0x00, 0x01, 0x00, 0x09}, block(256, 44)}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip.flash().begin()));
}

TEST(Memory, SmallBlockFrame) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    isp->writeflash(ST_FLASH_ADDR + 5, Bytes{0x01, 0x02, 0x03});
    // Three bytes go out as three, without padding, even at an odd address. The checksums are 0x08
    // ^ 0x05 = 0x0D and 0x02 ^ 0x01 ^ 0x02 ^ 0x03 = 0x02.
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x31, 0xCE, 0x08, 0x00, 0x00, 0x05, 0x0D, 0x02, 0x01, 0x02, 0x03, 0x02}));
}

TEST(Memory, ZeroBytesSendNothing) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    // The length byte holds the count less one, so no frame can stand for zero bytes; the empty
    // case has to end before the first command is sent.
    isp->writeflash(ST_FLASH_ADDR, Bytes{});
    EXPECT_TRUE(isp->readflash(ST_FLASH_ADDR, 0).empty());
    isp->verifyflash(ST_FLASH_ADDR, Bytes{});
    EXPECT_TRUE(bench.sent_since(mark).empty());
}

TEST(Memory, RefusedBlockNamesItsAddress) {
    // Blocks are counted from 0, so the fault hits the second one, 0x100 bytes in, and the message
    // must name that block's address and not the start of the write.
    SimBench bench(with_faults({{Step::WriteData, FaultKind::Nack, 1}}));
    auto isp = bench.connect();
    EXPECT_THAT([&] { isp->writeflash(ST_FLASH_ADDR, pattern(600)); },
                ThrowsMessage<Error>("Failed to write to address 0x08000100"));
}

TEST(Memory, ReadsInBlocksWithLengthByte) {
    SimBench bench;
    auto isp = bench.connect();
    const auto data = pattern(300);
    std::copy(data.begin(), data.end(), bench.chip.flash().begin());
    const auto mark = bench.mark();
    EXPECT_EQ(isp->readflash(ST_FLASH_ADDR, 300), data);
    // A read has no data to sum, so the length byte is followed by its own complement: 0xFF by
    // 0x00, and 0x2B for the last 44 bytes by 0xD4.
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x11, 0xEE, 0x08, 0x00, 0x00, 0x00, 0x08, 0xFF, 0x00,
                                              0x11, 0xEE, 0x08, 0x00, 0x01, 0x00, 0x09, 0x2B, 0xD4}));
}

// The verify cases below rest on these faults changing exactly the byte they name.
TEST(Memory, ReadBackFaultsInvertTheFirstOrTheLastByteOfTheBlock) {
    const auto data = pattern(256);
    for (const auto& [kind, at] : std::vector<std::pair<FaultKind, std::size_t>>{{FaultKind::Corrupt, 0},
                                                                                 {FaultKind::CorruptLast, 255}}) {
        SimBench bench(with_faults({{Step::ReadData, kind, 0}}));
        std::copy(data.begin(), data.end(), bench.chip.flash().begin());
        auto isp = bench.connect();
        auto expected = data;
        expected[at] ^= 0xFF;
        EXPECT_EQ(isp->readflash(ST_FLASH_ADDR, data.size()), expected) << at;
    }
}

TEST(Memory, VerifyCatchesShortSwappedAndUnstoredData) {
    // 600 bytes make blocks of 256, 256 and 88, so the fault indices 0 to 2 below each hit a
    // different block.
    const auto data = pattern(600);
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        bool swap;
    };
    for (const auto& c : std::vector<Case>{{"short read-back", {{Step::ReadData, FaultKind::Short, 2}}, false},
                                           {"silent read-back", {{Step::ReadData, FaultKind::Silence, 1}}, false},
                                           {"corrupt read-back", {{Step::ReadData, FaultKind::Corrupt, 0}}, false},
                                           {"last byte of a full block read back altered",
                                            {{Step::ReadData, FaultKind::CorruptLast, 0}},
                                            false},
                                           {"dropped block", {{Step::WriteData, FaultKind::DropWrite, 1}}, false},
                                           {"altered block", {{Step::WriteData, FaultKind::AlterWrite, 2}}, false},
                                           {"two bytes swapped", {}, true}}) {
        SimBench bench(with_faults(c.faults));
        auto isp = bench.connect();
        // This must succeed in every case: dropped and altered blocks are acknowledged like good
        // ones, so only reading back can reveal them.
        isp->writeflash(ST_FLASH_ADDR, data);
        // Swapping leaves the length, the sum and the XOR of the data unchanged; only a comparison
        // byte by byte notices it.
        if (c.swap) std::swap(bench.chip.flash()[10], bench.chip.flash()[11]);
        EXPECT_THAT([&] { isp->verifyflash(ST_FLASH_ADDR, data); }, ThrowsMessage<Error>("Verification failed"))
            << c.what;
    }
    // The counterpart to the cases above: verification that always failed would pass all of them.
    SimBench clean;
    auto isp = clean.connect();
    isp->writeflash(ST_FLASH_ADDR, data);
    EXPECT_NO_THROW(isp->verifyflash(ST_FLASH_ADDR, data));
}

// The command line's verify: the whole image is read back, each block reported as it
// arrives, and only then compared, so a bad second block still has all three read.
TEST(Memory, VerifyReportsEachBlockReadAndComparesAfterTheLast) {
    const auto data = pattern(600);
    for (const auto& [what, faults, error] : std::vector<std::tuple<const char*, std::vector<Fault>, bool>>{
             {"clean", {}, false}, {"second block stored altered", {{Step::WriteData, FaultKind::AlterWrite, 1}}, true}}) {
        SimBench bench(with_faults(faults));
        auto isp = bench.connect();
        isp->writeflash(ST_FLASH_ADDR, data);
        // Counting the Read commands before and after shows that three blocks were really
        // requested from the chip, independently of what the callback reports.
        const auto reads_before = bench.chip.count(Step::ReadCmd);
        std::vector<std::size_t> reported;
        const auto verify = [&] {
            isp->verifyflash(ST_FLASH_ADDR, data, [&](std::size_t n) { reported.push_back(n); });
        };
        if (error)
            EXPECT_THAT(verify, ThrowsMessage<Error>("Verification failed")) << what;
        else
            EXPECT_NO_THROW(verify()) << what;
        EXPECT_THAT(reported, ElementsAre(256, 256, 88)) << what;
        EXPECT_EQ(bench.chip.count(Step::ReadCmd) - reads_before, 3) << what;
    }
}

TEST(Run, SendsGoToTheStartOfFlashAndCloses) {
    SimBench bench;
    auto isp = bench.connect();
    const auto mark = bench.mark();
    isp->run();
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x21, 0xDE, 0x08, 0x00, 0x00, 0x00, 0x08}));
    // Once the firmware runs there is no bootloader left to talk to, so a successful run gives up
    // the port as well.
    EXPECT_FALSE(isp->is_open());
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
}

// A started chip runs its firmware: a later flasher of the same batch that probes its port
// must find no bootloader there, whatever it sends, and so take another board.
TEST(Run, AStartedChipNoLongerAnswersTheBootloadersSync) {
    SimBench bench;
    // The temporary connection is gone at the end of this statement, so the connect below opens
    // the port afresh.
    bench.connect()->run();
    const auto mark = bench.mark();
    EXPECT_THAT([&] { bench.connect(); }, ThrowsMessage<Error>("No MCU in boot mode found"));
    // Both sync bytes are sent because the first meets silence, yet the chip's sync count stays at
    // the one from the first connection.
    EXPECT_EQ(bench.sent_since(mark), (Bytes{0x7F, 0x7F}));
    EXPECT_EQ(bench.chip.count(Step::Sync), 1);
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
}

TEST(Run, RefusedGoLeavesThePortOpen) {
    for (const auto step : {Step::GoCmd, Step::GoAddr}) {
        SimBench bench(with_faults({{step, FaultKind::Nack}}));
        auto isp = bench.connect();
        EXPECT_THROW(isp->run(), Error);
        // run closes the port only after both the command and the address are accepted. After a
        // refusal the chip is still in its bootloader and the connection stays usable.
        EXPECT_TRUE(isp->is_open());
        EXPECT_TRUE(bench.chip.gos().empty());
    }
}

TEST(Port, OperationsOnAClosedPortFail) {
    SimBench bench;
    auto isp = bench.connect();
    isp->close();
    EXPECT_FALSE(isp->is_open());
    EXPECT_THAT([&] { isp->readinfo(); }, ThrowsMessage<Error>(HasSubstr("is not open")));
}

TEST(Port, VanishingDeviceFailsWithTheLostLine) {
    // The device disappears at the second of four blocks, after one was stored, which is why the
    // message can speak of part of the firmware.
    SimBench bench(with_faults({{Step::WriteData, FaultKind::Vanish, 1}}));
    auto isp = bench.connect();
    EXPECT_THAT([&] { isp->writeflash(ST_FLASH_ADDR, pattern(1024)); },
                ThrowsMessage<Error>("Lost /dev/ttySIM0 during the write (the device was disconnected): the chip is "
                                     "erased and holds only part of the firmware; it was not started"));
    // Closing is what a caller does while handling the first error; an exception here would hide
    // the message that explains the loss.
    EXPECT_NO_THROW(isp->close()) << "a port whose device is gone closes quietly";
}

}  // namespace
}  // namespace tamrixisp::testing
