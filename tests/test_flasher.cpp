// The command-line flasher in-process against the simulated chip: its lines, their
// order, exit status, and what reaches the chip.

#include <charconv>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/number_text.hpp"
#include "cli/progress_display.hpp"
#include "extended_regex.hpp"
#include "flasher_run.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string CONNECTED =
    "Connecting to MCU via USB-to-serial converter ...\n"
    "SUCCESS: Connection established via /dev/ttySIM0.\n"
    "Getting chip info ...\n"
    "SUCCESS: Found TAMRIX with bootloader v3.1.\n";

class Flasher : public ::testing::Test {
protected:
    void use_chip(ChipConfig config) { bench_ = std::make_unique<SimBench>(std::move(config)); }

    FlasherRun run(const std::vector<std::string>& args) { return run_flasher(args, bench_->ports, bench_->clock); }
    sim::Chip& chip() { return bench_->chip; }
    int opens() const { return bench_->ports.opens(SIM_PORT); }

    TempDir files_;
    std::unique_ptr<SimBench> bench_ = std::make_unique<SimBench>();
};

const std::string USAGE = "Usage: tamrixisp [-h] [--version] [-u] [-l] [-e] [-f PATH | -x PATH]\n";

TEST_F(Flasher, HelpShowsUsageDescriptionAndOptionsInThatOrder) {
    for (const auto* flag : {"-h", "--help"}) {
        const auto r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.err, IsEmpty());
        EXPECT_EQ(r.out, USAGE +
                             "\n"
                             "Minimal command line interface for TAMRIX ISP\n"
                             "\n"
                             "Options:\n"
                             "  -h,--help                   Print this help message and exit\n"
                             "  --version                   print the program's version and exit\n"
                             "  -u,--unlock                 unlock chip (remove read protection)\n"
                             "  -l,--lock                   lock chip (set read protection)\n"
                             "  -e,--erase                  perform a chip erase (implied with -f)\n"
                             "  -f,--flash PATH             write BIN file to flash and verify\n"
                             "  -x,--hex PATH               write HEX file to flash and verify\n"
                             "\n"
                             "Ports:\n"
                             "  Without TAMRIXISP_PORTS, every serial port that the system lists (such as\n"
                             "  /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0) is probed in turn with the\n"
                             "  synchronisation byte, and the first whose bootloader answers is used.\n"
                             "\n"
                             "Environment:\n"
                             "  TAMRIXISP_PORTS   the ports to probe instead, in this order, separated by ':'\n"
                             "                    (';' on Windows)\n"
                             "  TAMRIXISP_RESET   the modem line that holds the chip in reset: dtr, rts, or\n"
                             "                    !dtr, !rts for a pin active while the line is cleared\n"
                             "  TAMRIXISP_BOOT    the modem line that selects the bootloader, as for\n"
                             "                    TAMRIXISP_RESET; unset, the lines are not touched\n"
                             "\n"
                             "Exit status:\n"
                             "  0                 DONE. was printed, there was nothing to do, or the help or\n"
                             "                    the version was shown\n"
                             "  1                 an error ended the run (its ERROR: line on standard error)\n"
                             "  2                 a usage error\n"
                             "  130, 143          as a shell shows a run ended by SIGINT (Ctrl-C) or SIGTERM,\n"
                             "                    after its stopped line\n");
    }
    EXPECT_EQ(opens(), 0);
}

// Wherever it stands, --version answers at once: the program and its version, status 0.
TEST_F(Flasher, VersionNamesTheProgramAndItsVersionAndTouchesNoPort) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-e", "--version"},
                                                                  {"--version", "-f", "app.bin"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "tamrixisp " TAMRIXISP_VERSION "\n");
        EXPECT_THAT(r.err, IsEmpty());
    }
    EXPECT_EQ(opens(), 0);
}

// Each is refused with the usage line and a one-line reason, before any port is listed.
TEST_F(Flasher, UsageErrorsEndWithStatusTwoBeforeAnyPort) {
    const std::vector<std::vector<std::string>> cases{
        {"--bogus"}, {"bare"}, {"-u", "bare"}, {"-f"}, {"--hex"},
        {"-f", "a.bin", "-x", "b.hex"}, {"-x", "b.hex", "-f", "a.bin"}, {"-fa.bin", "--hex=b.hex"},
        // an option standing where the path belongs
        {"-f", "-u"}, {"-x", "-l"}, {"-f", "-h"}, {"-x", "-e", "app.hex"}, {"--flash", "--lock"}, {"--hex", "--"},
        {"-uf", "-l"}, {"-u-flash", "-e"}, {"-f", "-starts-with-dash.bin"}, {"-f", "-"},
        // a short option glued to its path by "=", which would make "=" part of the path
        {"-f=app.bin"}, {"-x=app.hex"}, {"-ux=app.hex"}, {"-f="},
        // a flag given a value
        {"--lock=no"}, {"--unlock=1"}, {"--erase=true"}, {"--lock="}, {"--help=x"}, {"-u-lock=no"}, {"--version=1"},
        // an empty path after "=" is a path: what follows is a bare argument
        {"--flash=", "app.bin"}, {"-l", "--hex=", "-e", "app.hex"},
        {"-u", "--", "-l"}, {"-f", "a.bin", "--", "-u"}};
    for (const auto& args : cases) {
        const auto r = run(args);
        const auto shown = ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_THAT(r.err, StartsWith(USAGE + "tamrixisp: error: ")) << shown;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << shown << r.err;
        EXPECT_THAT(r.out, IsEmpty()) << shown;
    }
    EXPECT_EQ(opens(), 0);
}

// The reasons a user reads: the arguments named in the order typed, and for a path or a
// flag the form it must take.
TEST_F(Flasher, UsageErrorsSayWhyInOneLine) {
    const std::string equals_flash = "-f takes its PATH as -f PATH or --flash=PATH (a file so named is ./=app.bin)";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-e", "extra1", "extra2"}, "The following arguments were not expected: extra1 extra2"},
        {{"--flsh", "app.bin"}, "The following arguments were not expected: --flsh app.bin"},
        {{"-u", "bare"}, "The following argument was not expected: bare"},
        {{"-f=app.bin"}, "--flash: =app.bin begins with '=': " + equals_flash},
        {{"-f", "=app.bin"}, "--flash: =app.bin begins with '=': " + equals_flash},
        {{"-ux=app.hex"}, "--hex: =app.hex begins with '=': -x takes its PATH as -x PATH or --hex=PATH (a file so "
                          "named is ./=app.hex)"},
        {{"--erase=true"}, "--erase takes no value"},
        {{"--lock="}, "--lock takes no value"},
        {{"-u-lock=no"}, "--lock takes no value"},
        {{"--help=x"}, "--help takes no value"},
        {{"--version="}, "--version takes no value"},
        {{"-x", "-e", "app.hex"}, "--hex needs a PATH, not -e (a path that begins with a dash is given as --hex=-e)"},
        {{"-f", "a.bin", "-x", "b.hex"}, "--flash excludes --hex"}};
    for (const auto& [args, reason] : cases)
        EXPECT_EQ(run(args).err, USAGE + "tamrixisp: error: " + reason + "\n") << ::testing::PrintToString(args);
    EXPECT_EQ(opens(), 0);
}

TEST_F(Flasher, NothingToDoTouchesNoPort) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-f", ""}, {"-x", ""}, {"--flash="}, {"--hex="}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "No arguments - no action!\n");
    }
    EXPECT_EQ(opens(), 0);
}

TEST_F(Flasher, NoChipAnywhere) {
    bench_ = std::make_unique<SimBench>();
    sim::SimPorts empty(bench_->clock);
    const auto r = run_flasher({"-e"}, empty, bench_->clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Connecting to MCU via USB-to-serial converter ...\n");
    EXPECT_EQ(r.err, "ERROR: No MCU in boot mode found!\n");
}

struct EraseCase {
    const char* name;
    bool locked;
    std::vector<std::string> args;
    std::string step_lines;
    int erases;
};

class EraseDecision : public Flasher, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseDecision, PrintsAndDoesWhatTheChipAndOptionsCallFor) {
    const auto& c = GetParam();
    ChipConfig config;
    config.locked = c.locked;
    use_chip(config);
    chip().flash()[0] = 0x00;  // firmware that a real erase would remove
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const bool locks = std::find(c.args.begin(), c.args.end(), "-l") != c.args.end();
    const std::string tail = locks ? "Locking chip ...\nSUCCESS: Chip is locked.\n"
                                     "INFO: A power-on reset may need to be performed.\nDONE.\n"
                                   : "DONE.\n";
    EXPECT_EQ(r.out, CONNECTED + c.step_lines + tail);
    EXPECT_EQ(chip().count(Step::EraseCmd), c.erases);
    EXPECT_EQ(chip().flash()[0], c.locked || c.erases ? 0xFF : 0x00);
    EXPECT_EQ(chip().gos().size(), locks ? 0u : 1u);
    EXPECT_EQ(chip().locked(), locks);
}

const std::string UNLOCKING = "Chip is locked, unlocking and erasing ...\nSUCCESS: Chip is unlocked and erased.\n";
const std::string ERASING = "Performing chip erase ...\nSUCCESS: Chip is erased.\n";
const std::string ALREADY = "INFO: Chip is already unlocked.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EraseDecision,
    ::testing::Values(EraseCase{"locked_unlock", true, {"-u"}, UNLOCKING, 0},
                      EraseCase{"locked_erase", true, {"-e", "-u"}, UNLOCKING, 0},
                      // Beside another action a locked chip is unlocked, whatever -l asks for after.
                      EraseCase{"locked_unlock_lock", true, {"-u", "-l"}, UNLOCKING, 0},
                      EraseCase{"locked_erase_lock", true, {"-e", "-l"}, UNLOCKING, 0},
                      EraseCase{"unlocked_unlock_erase", false, {"-u", "-e"}, ALREADY + ERASING, 1},
                      EraseCase{"unlocked_unlock", false, {"-u"}, ALREADY, 0},
                      EraseCase{"unlocked_erase", false, {"-e"}, ERASING, 1},
                      EraseCase{"unlocked_lock", false, {"-l"}, "", 0}),
    [](const auto& info) { return info.param.name; });

const std::string OPTION_READ_REFUSED = "> 11 EE < 1F";

// -l alone asks for nothing that needs an unlock: a locked chip keeps its firmware and its
// lock, and is not started.
TEST_F(Flasher, LockAloneLeavesALockedChipAsItIs) {
    use_chip(locked_chip());
    chip().flash()[0] = 0x00;
    const auto r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CONNECTED + "INFO: Chip is already locked; left as it is.\nDONE.\n");
    EXPECT_THAT(r.err, IsEmpty());
    // The option bytes are asked for twice, and nothing goes out after the second refusal.
    EXPECT_THAT(wire_text(chip()), EndsWith(OPTION_READ_REFUSED + " " + OPTION_READ_REFUSED));
    EXPECT_EQ(chip().count(Step::UnlockCmd), 0);
    EXPECT_TRUE(chip().locked());
    EXPECT_EQ(chip().flash()[0], 0x00);
    EXPECT_TRUE(chip().gos().empty());
}

// One refused option read is not yet a locked chip: when the second succeeds, the chip is
// locked as an unlocked one would be, with nothing erased.
TEST_F(Flasher, LockAloneGoesOnWhenTheSecondOptionReadSucceeds) {
    use_chip(with_faults({{Step::ReadCmd, FaultKind::Nack, 0}}));
    chip().flash()[0] = 0x00;
    const auto r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CONNECTED + "Locking chip ...\nSUCCESS: Chip is locked.\n"
                                 "INFO: A power-on reset may need to be performed.\nDONE.\n");
    EXPECT_EQ(chip().count(Step::EraseCmd) + chip().count(Step::UnlockCmd), 0);
    EXPECT_TRUE(chip().locked());
    EXPECT_EQ(chip().flash()[0], 0x00);
    EXPECT_TRUE(chip().gos().empty());
}

// What the serial layer raises for a port it cannot open.
const std::string DENIED = "permission denied: add your user to the dialout group";
const std::string BUSY = "busy: another program, such as a modem manager or a terminal, holds it";

// The silent port that every case lists after its unopenable ones, as discovery names it.
const std::string SILENT_S4 =
    "INFO: No answer on /dev/ttyS4: not in boot mode, not powered, TX and RX swapped, or the wrong port\n";
const std::string NO_MCU = "ERROR: No MCU in boot mode found!\n";

struct UnopenableCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> unopenable;  // port, the error opening raises
    bool chip_listed;                                             // a chip on the last port
    int status;
    std::string err;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class UnopenablePorts : public ::testing::TestWithParam<UnopenableCase> {};

TEST_P(UnopenablePorts, AreNamedOnTheErrorStreamOnlyWhenNoChipIsFound) {
    const auto& c = GetParam();
    SimBench bench;  // its chip serves only when listed
    sim::SimPorts ports(bench.clock);
    for (const auto& [name, error] : c.unopenable) ports.add_unopenable(name, error);
    ports.add_silent("/dev/ttyS4");
    if (c.chip_listed) ports.add_chip(SIM_PORT, bench.chip);
    const auto r = run_flasher({"-u"}, ports, bench.clock);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.chip_listed ? CONNECTED + ALREADY + "DONE.\n"
                                   : "Connecting to MCU via USB-to-serial converter ...\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnopenablePorts,
    ::testing::Values(
        UnopenableCase{"denied", {{"/dev/ttyUSB0", DENIED}}, false, 1,
                       "INFO: Cannot open /dev/ttyUSB0: " + DENIED + "\n" + SILENT_S4 + NO_MCU},
        UnopenableCase{"busy", {{"/dev/ttyACM0", BUSY}}, false, 1,
                       "INFO: Cannot open /dev/ttyACM0: " + BUSY + "\n" + SILENT_S4 + NO_MCU},
        UnopenableCase{"other", {{"/dev/ttyUSB1", "Input/output error"}}, false, 1,
                       "INFO: Cannot open /dev/ttyUSB1: Input/output error\n" + SILENT_S4 + NO_MCU},
        UnopenableCase{"all_in_list_order",
                       {{"/dev/ttyUSB1", "Input/output error"}, {"/dev/ttyUSB0", DENIED}, {"/dev/ttyACM0", BUSY}},
                       false, 1,
                       "INFO: Cannot open /dev/ttyUSB1: Input/output error\n"
                       "INFO: Cannot open /dev/ttyUSB0: " + DENIED + "\n"
                       "INFO: Cannot open /dev/ttyACM0: " + BUSY + "\n" + SILENT_S4 + NO_MCU},
        UnopenableCase{"every_port_opened", {}, false, 1, SILENT_S4 + NO_MCU},
        UnopenableCase{"chip_found", {{"/dev/ttyUSB0", DENIED}, {"/dev/ttyACM0", BUSY}}, true, 0, ""}),
    [](const auto& info) { return info.param.name; });

// Both the bytes of the re-synchronisation after the unlock and its ACK are required:
// the run goes on only once the chip has acknowledged the framed 0x7F 0x80.
TEST_F(Flasher, LockedChipIsResynchronisedWithTheFramedSyncByte) {
    auto config = locked_chip();
    use_chip(config);
    auto r = run({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(wire_text(chip()), HasSubstr(LOCKED_CHIP_SEQUENCE));

    for (const auto kind : {FaultKind::Nack, FaultKind::Silence}) {
        config.faults = {{Step::Sync, kind, 1}};  // sync 0 was the connection's
        use_chip(config);
        r = run({"-u"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, CONNECTED + "Chip is locked, unlocking and erasing ...\n");
        EXPECT_EQ(r.err, "ERROR: Device has not acknowledged the command 0x7f!\n");
        EXPECT_TRUE(chip().gos().empty());
    }
}

const std::string CONNECTING = "Connecting to MCU via USB-to-serial converter ...\n";
const std::string IN_SESSION = "SUCCESS: Connection established via /dev/ttySIM0.\n"
                               "INFO: /dev/ttySIM0: a bootloader still in session from an earlier run.\n";

// A run that ended between two exchanges, stopped or failed, leaves the bootloader in session:
// the next run finds it by its refusal of the second synchronisation byte, says so right
// after the connection line, and programs it as any other chip.
TEST_F(Flasher, TheRunAfterOneThatEndedEarlyFindsTheChipStillInSession) {
    struct Earlier {
        const char* what;
        std::vector<Fault> faults;
        bool stopped;  // at the third block, as by Ctrl-C
        std::string error_line;
    };
    const auto data = pattern(1000);
    const auto image = files_.write("app.bin", data);
    for (const auto& earlier : std::vector<Earlier>{
             {"stopped", {}, true,
              "ERROR: Stopped during the write: the chip is erased and holds only part of the firmware; it was not "
              "started!\n"},
             {"refused block", {{Step::WriteData, FaultKind::Nack, 1}}, false,
              "ERROR: Failed to write to address 0x08000100!\n"}}) {
        StopFlag stop = false;
        ChipConfig config = with_faults(earlier.faults);
        config.on_step = [&](Step step, int nth) { stop = stop || (earlier.stopped && step == Step::WriteData && nth == 2); };
        use_chip(config);
        std::ostringstream out, err;
        EXPECT_EQ(_main({"-f", image}, {bench_->ports, bench_->clock, out, err, false, &stop}), 1) << earlier.what;
        EXPECT_EQ(err.str(), earlier.error_line) << earlier.what;
        stop = false;

        const auto mark = chip().transcript().size();
        const auto r = run({"-f", image});
        EXPECT_EQ(r.status, 0) << earlier.what << ": " << r.err;
        EXPECT_EQ(r.out, CONNECTING + IN_SESSION + "Getting chip info ...\nSUCCESS: Found TAMRIX with bootloader v3.1.\n" +
                             ERASING + "Flashing " + image + " to TAMRIX ...\nVerifying ...\n" +
                             "SUCCESS: 1000 bytes written and verified.\nDONE.\n")
            << earlier.what;
        EXPECT_THAT(wire_text(chip(), mark), StartsWith("> 7F 7F < 1F > 00 FF < 79 ")) << earlier.what;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().flash().begin())) << earlier.what;
        EXPECT_THAT(chip().gos(), ElementsAre(ST_CODE_ADDR)) << earlier.what;
    }
}

// Only Get makes a chip of a refusal: a device that refuses the second byte and then Get
// ends the run with Get's error line, as any found port whose Get fails.
TEST_F(Flasher, ANackToTheSecondSyncWhoseGetFailsEndsWithGetsError) {
    use_chip(with_faults({{Step::Get, FaultKind::Nack, -1}}));
    bench_->connect();  // a run that ended after its synchronisation
    const auto r = run({"-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, CONNECTING + IN_SESSION + "Getting chip info ...\n");
    EXPECT_EQ(r.err, "ERROR: Device has not acknowledged the command 0x00!\n");
    EXPECT_EQ(chip().count(Step::EraseCmd), 0);
    EXPECT_THAT(chip().gos(), IsEmpty());
}

// An ACK to the second byte is a chip that came up late, and nothing is said about it.
TEST_F(Flasher, AChipThatCameUpLateIsFoundByTheSecondSyncWithoutANote) {
    use_chip(with_faults({{Step::Sync, FaultKind::Silence, 0}}));
    const auto r = run({"-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CONNECTED + ERASING + "DONE.\n");
    EXPECT_THAT(wire_text(chip()), StartsWith("> 7F 7F < 79 > 00 FF"));
}

TEST_F(Flasher, FlashesARawImageAndStartsIt) {
    const auto data = pattern(600);
    const auto path = files_.write("app.bin", data);
    const auto r = run({"-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CONNECTED + ERASING + "Flashing " + path + " to TAMRIX ...\nVerifying ...\n" +
                         "SUCCESS: 600 bytes written and verified.\nDONE.\n");
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().flash().begin()));
    EXPECT_THAT(chip().gos(), ElementsAre(ST_CODE_ADDR));
}

TEST_F(Flasher, FlashesTwoHexSegmentsInFileOrderWithTimes) {
    const auto low = pattern(256, 1), high = pattern(16, 2);
    const auto path = files_.write("app.hex", hex_text({{ST_FLASH_ADDR, low}, {ST_FLASH_ADDR + 0x4000, high}}));
    const auto r = run({"--hex", path, "--lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string seconds = "[0-9]+\\.[0-9]+|[0-9.]+e-[0-9]{2,}";
    // The path stands for itself, whatever characters it holds (a Windows one has backslashes).
    auto out = r.out;
    if (const auto at = out.find(path); at != std::string::npos) out.replace(at, path.size(), "@");
    EXPECT_THAT(out, MatchesExtended(".*\nFlashing @ to TAMRIX ...\nWrite time is around  (" + seconds +
                                     ")  s.\nVerifying ...\nVerify time is around  (" + seconds +
                                     ")  s.\nSUCCESS: 272 bytes written and verified.\nLocking chip ...\n.*"));
    EXPECT_EQ(chip().count(Step::WriteData), 2);
    EXPECT_EQ(chip().count(Step::ReadData), 3);  // the 8 option bytes, then one block per segment
    EXPECT_TRUE(std::equal(low.begin(), low.end(), chip().flash().begin()));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), chip().flash().begin() + 0x4000));
    EXPECT_TRUE(chip().gos().empty());
}

// The least seconds that the blocks of these segments keep a line busy that carries one
// byte in byte_time. A block written is its command, address, length byte, data and
// checksum and three ACKs; a block read back is its command, address and length byte,
// three ACKs and the data: n + 12 bytes either way, one after the other, since each
// request waits for the answer to the one before.
double line_time(const std::vector<HexSegment>& segments, double byte_time) {
    std::size_t bytes = 0;
    for (const auto& segment : segments)
        for (std::size_t pos = 0; pos < segment.data.size(); pos += ST_PAGE_SIZE)
            bytes += std::min(ST_PAGE_SIZE, segment.data.size() - pos) + 12;
    return static_cast<double>(bytes) * byte_time;
}

// The number in the timing line that begins with `prefix`.
double reported_seconds(const std::string& out, const std::string& prefix) {
    const auto at = out.find(prefix);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line \"" << prefix << "\" in:\n" << out;
        return 0;
    }
    return std::stod(out.substr(at + prefix.size()));
}

// Each timing line covers every segment, the first (and largest) one included: on a line
// paced like the real one the clock must have run for all the blocks of its phase.
TEST_F(Flasher, HexTimesCoverEverySegmentOnAPacedLine) {
    ChipConfig config;
    config.baud = ST_BAUD;
    use_chip(config);
    const std::vector<HexSegment> segments{{ST_FLASH_ADDR, pattern(4096, 1)},
                                           {ST_FLASH_ADDR + 0x8000, pattern(16, 2)},
                                           {ST_FLASH_ADDR + 0x9000, pattern(300, 3)}};
    const auto r = run({"-x", files_.write("app.hex", hex_text(segments))});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tolerance only absorbs the rounding of the clock's sums, a billionth of the bound.
    const double least = line_time(segments, chip().byte_time()) * (1 - 1e-9);
    EXPECT_GE(reported_seconds(r.out, "Write time is around  "), least);
    EXPECT_GE(reported_seconds(r.out, "Verify time is around  "), least);
}

struct Failure {
    const char* name;
    std::vector<Fault> faults;
    std::string error_line;
};

class FailingRun : public Flasher, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailingRun, EndsWithTheErrorLineAndNeverStartsTheChip) {
    ChipConfig config;
    config.faults = GetParam().faults;
    use_chip(config);
    const auto r = run({"-f", files_.write("app.bin", pattern(600))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().error_line);
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
    EXPECT_TRUE(chip().gos().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingRun,
    ::testing::Values(
        Failure{"get", {{Step::Get, FaultKind::Nack}}, "ERROR: Device has not acknowledged the command 0x00!\n"},
        Failure{"get_id", {{Step::GetId, FaultKind::Short}}, "ERROR: Failed to read info!\n"},
        Failure{"erase", {{Step::EraseDone, FaultKind::Delay, 0, 2.0}}, "ERROR: Failed to erase chip!\n"},
        Failure{"write", {{Step::WriteData, FaultKind::Nack, 1}}, "ERROR: Failed to write to address 0x08000100!\n"},
        Failure{"write_address", {{Step::WriteAddr, FaultKind::Silence, 2}}, "ERROR: Failed to send address!\n"},
        Failure{"dropped_write", {{Step::WriteData, FaultKind::DropWrite, 2}}, "ERROR: Verification failed!\n"},
        Failure{"short_readback", {{Step::ReadData, FaultKind::Short, 3}}, "ERROR: Verification failed!\n"},
        // Read 0 is the option bytes; read 1 is the first, full block of the image.
        Failure{"last_byte_of_a_block", {{Step::ReadData, FaultKind::CorruptLast, 1}}, "ERROR: Verification failed!\n"},
        Failure{"go", {{Step::GoAddr, FaultKind::Nack}}, "ERROR: Failed to send address!\n"},
        Failure{"vanish", {{Step::ReadLen, FaultKind::Vanish, 2}},
                std::string("ERROR: Lost ") + SIM_PORT +
                    " during the verify (the device was disconnected): the firmware is written but not verified; it "
                    "was not started!\n"}),
    [](const auto& info) { return info.param.name; });

// A line that goes away at each step of a run, the options that reach that step, and the one
// line the run ends with: the step, and only what is known of the chip.
struct LostAt {
    const char* name;
    std::vector<std::string> args;  // "@app.bin" stands for an image of three blocks
    bool locked;
    Fault fault;
    const char* step;
    const char* state;
};

void PrintTo(const LostAt& c, std::ostream* os) { *os << c.name; }

class LostLine : public Flasher, public ::testing::WithParamInterface<LostAt> {};

TEST_P(LostLine, EndsWithOneLineNamingThePortTheStepAndTheChipsState) {
    const auto& c = GetParam();
    ChipConfig config;
    config.locked = c.locked;
    config.faults = {c.fault};
    use_chip(config);
    auto args = c.args;
    for (auto& arg : args)
        if (arg == "@app.bin") arg = files_.write("app.bin", pattern(600));
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("ERROR: Lost ") + SIM_PORT + " during the " + c.step +
                         " (the device was disconnected): " + c.state + "!\n");
    EXPECT_THAT(r.out, Not(HasSubstr("DONE.")));
}

constexpr const char* UNCHANGED = "the chip is unchanged";
constexpr const char* MAY_BE_ERASED = "the chip may be partly or wholly erased; it was not started";
constexpr const char* PARTLY_WRITTEN = "the chip is erased and holds only part of the firmware; it was not started";

INSTANTIATE_TEST_SUITE_P(
    Steps, LostLine,
    ::testing::Values(
        LostAt{"at_get", {"-e"}, false, {Step::Get, FaultKind::Vanish}, "connection", UNCHANGED},
        LostAt{"at_get_id", {"-e"}, false, {Step::GetId, FaultKind::Vanish}, "connection", UNCHANGED},
        // The option read takes any failure for a locked chip, but not a lost line.
        LostAt{"at_option_read", {"-e"}, false, {Step::ReadLen, FaultKind::Vanish}, "connection", UNCHANGED},
        LostAt{"at_unlock", {"-e"}, true, {Step::UnlockDone, FaultKind::Vanish}, "unlock", MAY_BE_ERASED},
        LostAt{"after_the_unlock", {"-e"}, true, {Step::ReadLen, FaultKind::Vanish}, "unlock",
               "the chip is erased and holds no firmware; it was not started"},
        LostAt{"at_the_erase_command", {"-e"}, false, {Step::EraseCmd, FaultKind::Vanish}, "erase", MAY_BE_ERASED},
        LostAt{"in_the_erase", {"-e"}, false, {Step::EraseDone, FaultKind::Vanish}, "erase", MAY_BE_ERASED},
        LostAt{"at_the_first_block", {"-f", "@app.bin"}, false, {Step::WriteCmd, FaultKind::Vanish, 0}, "write",
               PARTLY_WRITTEN},
        LostAt{"in_the_write", {"-f", "@app.bin"}, false, {Step::WriteData, FaultKind::Vanish, 1}, "write",
               PARTLY_WRITTEN},
        LostAt{"in_the_verify", {"-f", "@app.bin"}, false, {Step::ReadData, FaultKind::Vanish, 2}, "verify",
               "the firmware is written but not verified; it was not started"},
        LostAt{"in_the_lock", {"-l", "-f", "@app.bin"}, false, {Step::LockDone, FaultKind::Vanish}, "lock",
               "the firmware is written and verified; it may be locked; it was not started"},
        LostAt{"in_a_lock_alone", {"-l"}, false, {Step::LockCmd, FaultKind::Vanish}, "lock",
               "the chip may be locked; it was not started"},
        LostAt{"in_the_start_after_a_flash", {"-f", "@app.bin"}, false, {Step::GoAddr, FaultKind::Vanish}, "start",
               "the firmware is written and verified; it may have started"},
        LostAt{"in_the_start_after_an_erase", {"-e"}, false, {Step::GoCmd, FaultKind::Vanish}, "start",
               "the chip is erased; it may have started"},
        LostAt{"in_the_start_of_an_unchanged_chip", {"-u"}, false, {Step::GoCmd, FaultKind::Vanish}, "start",
               "the chip is unchanged; it may have started"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Flasher, UnsupportedChipFailsBeforeAnyErase) {
    ChipConfig config;
    config.pid = {0x04, 0x10};
    use_chip(config);
    const auto r = run({"-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Unsupported chip (ID: 0x0410)!\n");
    EXPECT_EQ(chip().count(Step::EraseCmd), 0);
}

// The file is read before any port is opened: its error is the run's only output.
TEST_F(Flasher, MissingFirmwareEndsTheRunBeforeAnyPort) {
    const auto bin = files_.path("missing.bin");
    auto r = run({"-f", bin});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(r.err, "ERROR: " + bin + ": No such file or directory!\n");

    r = run({"-x", files_.path("missing.hex"), "-u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(r.err, "ERROR: Path to HEX does not exists!\n");
    EXPECT_EQ(opens(), 0);
    EXPECT_TRUE(chip().host_bytes().empty());
}

// The bytes flashed are those read before the port was opened, from a file closed by then:
// what happens to the file during the run changes nothing.
TEST_F(Flasher, TheFileIsReadOnceAndClosedBeforeTheChipIsReached) {
    const auto data = pattern(600);
    const auto path = files_.write("app.bin", data);
    bool open_at_connection = true;
    ChipConfig config;
    config.on_step = [&](Step step, int nth) {
        if (step != Step::Sync || nth != 0) return;
        open_at_connection = false;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code unreadable;  // the iterator's own descriptor has gone by now
            if (std::filesystem::read_symlink(fd.path(), unreadable) == path) open_at_connection = true;
        }
        files_.write("app.bin", pattern(600, 9));
    };
    use_chip(config);
    const auto r = run({"-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(open_at_connection);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().flash().begin()));
}

// -f writes what it is given; HEX text is still written raw, after a line that names -x.
TEST_F(Flasher, HexTextGivenToFlashIsWrittenRawAfterANote) {
    const auto text = hex_text({{ST_FLASH_ADDR, pattern(40)}});
    const auto path = files_.write("app.hex", text);
    const auto r = run({"-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "INFO: " + path + " looks like Intel HEX; -x flashes it as HEX.\n" + CONNECTED + ERASING +
                         "Flashing " + path + " to TAMRIX ...\nVerifying ...\nSUCCESS: " +
                         std::to_string(text.size()) + " bytes written and verified.\nDONE.\n");
    EXPECT_TRUE(std::equal(text.begin(), text.end(), chip().flash().begin()));

    // Given to -x, or not HEX text at all, the file draws no note.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-x", path}, {"-f", files_.write("app.bin", pattern(600))},
             {"-f", files_.write("colon.bin", ":00000001FE\n" + text)}}) {
        use_chip({});
        const auto plain = run(args);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_THAT(plain.out, StartsWith(CONNECTED)) << args[1];
    }
}

TEST_F(Flasher, APathThatBeginsWithADashIsGivenAttached) {
    const auto r = run({"-f", "-u"});
    EXPECT_THAT(r.err, EndsWith("tamrixisp: error: --flash needs a PATH, not -u (a path that begins with a dash is "
                                "given as --flash=-u)\n"));
    for (const auto& args : std::vector<std::vector<std::string>>{{"--flash=-u"}, {"-f-u"}, {"-ef-u"}}) {
        const auto read = run(args);
        EXPECT_EQ(read.status, 1) << args[0];
        EXPECT_EQ(read.err, "ERROR: -u: No such file or directory!\n") << args[0];
    }
}

TEST_F(Flasher, EmptyPathCountsAsGivenNextToAnotherAction) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-u", "-f", ""}, {"--flash=", "-u"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, IsEmpty());
        EXPECT_EQ(r.err, "ERROR: : No such file or directory!\n");
    }
    const auto r = run({"-e", "--hex="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Path to HEX does not exists!\n");
    EXPECT_EQ(opens(), 0);
}

TEST_F(Flasher, OutputThatCannotBeWrittenDoesNotStopTheRun) {
    const auto data = pattern(600);
    const auto path = files_.write("app.bin", data);
    std::ostream out(nullptr), err(nullptr);  // no buffer: every write fails
    EXPECT_EQ(_main({"-f", path}, {bench_->ports, bench_->clock, out, err}), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().flash().begin()));
    EXPECT_THAT(chip().gos(), ElementsAre(ST_CODE_ADDR));
}

TEST_F(Flasher, BadHexAndDirectoryFailWithTheirText) {
    const auto bad = files_.write("bad.hex", ":0100000001FF\n");
    auto r = run({"-x", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, MatchesExtended("ERROR: .*bad.hex:1: bad checksum.*!\n"));

    use_chip({});
    r = run({"-x", files_.path("")});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Is a directory!\n"));
}

TEST(ShortestDecimal, ReadsBackAsTheSameNumber) {
    const std::vector<std::pair<double, std::string>> cases{
        {2.0, "2.0"},       {0.53125, "0.53125"}, {0.0, "0.0"},     {0.0001, "0.0001"},
        {5e-05, "5e-05"},   {1.5e-07, "1.5e-07"}, {123.25, "123.25"}, {0.1, "0.1"},
        {1e-100, "1e-100"}, {-2.5, "-2.5"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text);
    // Read back with from_chars: stod would follow the C locale, which Qt has set.
    const auto text = shortest_decimal(0.1 + 0.2);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, 0.1 + 0.2);
}

// Windows has no TERM: a console error stream decides, unless the lines go to a pipe.
TEST(ConsoleProgress, DrawnOnAConsoleUnlessStandardOutputIsAPipe) {
    for (const auto output : {OutputKind::Console, OutputKind::File, OutputKind::Null, OutputKind::Pipe}) {
        EXPECT_EQ(draws_progress_on_console(true, output), output != OutputKind::Pipe) << static_cast<int>(output);
        EXPECT_FALSE(draws_progress_on_console(false, output)) << static_cast<int>(output);
    }
}

}  // namespace
}  // namespace tamrixisp::testing
