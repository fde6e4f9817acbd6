// The flashing jobs against the simulated chip: their log lines, progress, firmware files
// and failures; and one job over a pseudo-terminal with the real serial layer.

#include <filesystem>
#include <functional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "firmware/files.hpp"
#include "desktop/jobs.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

using Log = std::vector<std::string>;
using Progress = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// Runs the erase and flash jobs against a simulated chip and compares what they report with what
// the chip ends up holding. A test writes a firmware file into a temporary directory, and JobBench
// connects a programmer, runs the job and collects its log lines and progress. The chip's flash,
// its command counts and its Go addresses then show what really happened. Success means the chip
// was started and the port closed; after a failure the port is still open and no Go was sent. The
// last test repeats a whole job over a pseudo-terminal with the system clock.
const Log INFO_AND_ERASE{"Getting chip info ...", "SUCCESS: Found TAMRIX with bootloader v3.1.",
                         "Performing chip erase ...", "SUCCESS: Chip is erased."};
// Unlocking erases the chip by itself, so this log replaces the erase lines rather than adding to
// them, and no erase command is expected beside it.
const Log INFO_AND_UNLOCK{"Getting chip info ...", "SUCCESS: Found TAMRIX with bootloader v3.1.",
                          "Chip is locked, unlocking and erasing ...", "SUCCESS: Chip is unlocked and erased."};

// Joins partial logs in order into one, so that a test can compare the complete log and notice an
// extra or missing line.
Log lines(std::initializer_list<Log> parts) {
    Log all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The lines from "Flashing" to "DONE." of an image that went through.
Log flashed(const std::string& path, std::size_t byte_count) {
    return {"Flashing " + path + " to TAMRIX ...", "Verifying ...",
            "SUCCESS: " + std::to_string(byte_count) + " bytes written and verified.", "DONE."};
}

// Gives the expected calls of a whole run: the same counts once for "write" and again for
// "verify", which starts over from its first block. Counts 256, 512 and 600 give six entries.
std::vector<Progress> both_phases(std::initializer_list<std::uint64_t> done, std::uint64_t total) {
    std::vector<Progress> all;
    for (const char* phase : {"write", "verify"})
        for (const auto count : done) all.emplace_back(phase, count, total);
    return all;
}

// The callback keeps a reference to log, so log must outlive it.
LogFn log_into(Log& log) {
    return [&log](const std::string& line) { log.push_back(line); };
}

// Holds a reference too; the vector has to live as long as any copy of the callback.
ProgressFn progress_into(std::vector<Progress>& progress) {
    return [&progress](const std::string& phase, std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(phase, done, total);
    };
}

// A connected programmer on a simulated chip, with what the jobs reported.
struct JobBench {
    explicit JobBench(ChipConfig config = {})
        : sim(std::move(config)), isp(PortProgrammer::connect(sim.ports, sim.clock, SIM_PORT)) {}

    // The file is loaded as an argument, so a bad file throws before the job has sent anything for
    // it.
    void erase_and_flash(const std::string& path) {
        run_erase_and_flash(*isp, load_firmware(path), log_into(log), progress_into(progress));
    }
    void erase_only() { run_erase_only(*isp, log_into(log)); }

    // Copies size bytes from the simulated flash. The address is absolute and is turned into an
    // index by subtracting FLASH_START, so it must not lie below that, and the range must stay
    // within the flash.
    Bytes flash_at(std::uint32_t addr, std::size_t size) const {
        const auto from = sim.chip.flash().begin() + (addr - sim::Chip::FLASH_START);
        return {from, from + static_cast<std::ptrdiff_t>(size)};
    }
    // Exactly one Go, to the start of flash, and a closed port. Comparing the whole list also
    // catches a second Go or one to another address.
    bool started() const { return sim.chip.gos() == std::vector<std::uint32_t>{ST_CODE_ADDR} && !isp->is_open(); }
    // The state expected after a failed job: no Go was sent and the port is open, so the
    // programmer can still talk to the bootloader.
    bool left_in_bootloader() const { return sim.chip.gos().empty() && isp->is_open(); }

    // Declared before isp because connect uses its ports and clock. Members are built in this
    // order and destroyed in reverse, so the programmer goes before the simulation it is connected
    // to.
    SimBench sim;
    std::unique_ptr<PortProgrammer> isp;
    Log log;
    std::vector<Progress> progress;
};

// 100 and 300 bytes with a gap between them, and nothing at the start of flash. This shows whether
// totals count data alone and whether Go depends on where the data lie.
const std::vector<HexSegment> TWO_SEGMENTS{{0x08000400, pattern(100, 2)}, {0x08002000, pattern(300, 3)}};

TEST(EraseOnly, LogsEachStepAndStartsTheChip) {
    struct Case {
        bool locked;
        Log first_half;
        int erases;
    };
    // A locked chip must reach the same erased state with no erase command, since its unlock has
    // done the work.
    for (const auto& c : std::vector<Case>{{false, INFO_AND_ERASE, 1}, {true, INFO_AND_UNLOCK, 0}}) {
        JobBench bench(c.locked ? locked_chip() : ChipConfig{});
        // A value other than 0xFF, so that reading 0xFF afterwards proves the flash was erased and
        // not merely blank from the start.
        bench.sim.chip.flash()[0] = 0x12;
        bench.erase_only();
        EXPECT_EQ(bench.log, lines({c.first_half, {"DONE."}}));
        EXPECT_EQ(bench.sim.chip.count(Step::EraseCmd), c.erases) << c.locked;
        EXPECT_EQ(bench.sim.chip.flash()[0], 0xFF) << c.locked;
        EXPECT_FALSE(bench.sim.chip.locked());
        EXPECT_TRUE(bench.started()) << c.locked;
    }
}

TEST(EraseAndFlash, RawImageIsWrittenAtTheStartOfFlash) {
    TempDir dir;
    const auto data = pattern(600);
    const auto path = dir.write("fw.bin", data);
    JobBench bench;
    bench.erase_and_flash(path);
    EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, flashed(path, 600)}));
    // 600 bytes go out as blocks of 256, 256 and 88. Progress reports the running total after each
    // block, not the block's size.
    EXPECT_EQ(bench.progress, both_phases({256, 512, 600}, 600));
    EXPECT_EQ(bench.flash_at(ST_CODE_ADDR, data.size()), data);
    EXPECT_TRUE(bench.started());
}

TEST(EraseAndFlash, HexImageCountsOnAcrossItsSegments) {
    TempDir dir;
    const auto path = dir.write("fw.hex", hex_text(TWO_SEGMENTS));
    JobBench bench;
    bench.erase_and_flash(path);
    EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, flashed(path, 400)}));
    // Blocks do not reach across segments: the first is sent as 100 bytes, the second as 256 and
    // 44. The total carries over from one to the next, giving 100, 356 and 400.
    EXPECT_EQ(bench.progress, both_phases({100, 356, 400}, 400));
    for (const auto& [start, data] : TWO_SEGMENTS) EXPECT_EQ(bench.flash_at(start, data.size()), data);
    EXPECT_TRUE(bench.started());  // at ST_CODE_ADDR, although no data lie there
}

TEST(EraseAndFlash, ExtensionChoosesTheReader) {
    const Bytes payload = pattern(40);
    const std::uint32_t payload_at = 0x08001000;
    const auto text = hex_text({{payload_at, payload}});
    struct Case {
        std::string name;
        bool hex;
    };
    // Letter case does not matter, and just the last extension counts. Names like ".hex" and
    // "..hex" have no extension because leading dots belong to the name, and in "fw.hex/firmware"
    // the dot belongs to the directory.
    for (const auto& c : std::vector<Case>{{"fw.hex", true},
                                           {"fw.HEX", true},
                                           {"fw.Hex", true},
                                           {"a..hex", true},
                                           {"fw.hex.bak", false},
                                           {"firmware", false},
                                           {".hex", false},
                                           {"..hex", false},
                                           {"fw.hex/firmware", false}}) {
        // Each case needs a fresh directory: "fw.hex" is a file in the first case and a directory
        // in the last, and the two could not exist side by side.
        TempDir dir;
        const auto path = dir.write(c.name, text);
        JobBench bench;
        bench.erase_and_flash(path);
        // Read as HEX the payload lands at its own address; read raw the text itself is
        // written from the start of flash.
        const auto& [addr, expected] = c.hex ? std::pair{payload_at, payload} : std::pair{ST_CODE_ADDR, Bytes(text.begin(), text.end())};
        EXPECT_EQ(bench.flash_at(addr, expected.size()), expected) << c.name;
        EXPECT_EQ(bench.log.back(), "DONE.") << c.name;
    }
}

// The window chooses by the extension alone: HEX text in a .bin file is written raw, with no
// note of the command line's kind.
TEST(EraseAndFlash, HexTextInARawFileIsWrittenRawWithoutANote) {
    TempDir dir;
    const auto text = hex_text(TWO_SEGMENTS);
    const auto path = dir.write("fw.bin", text);
    JobBench bench;
    bench.erase_and_flash(path);
    // The byte count is the length of the text, not the 400 bytes it describes, and the log has no
    // additional line.
    EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, flashed(path, text.size())}));
    EXPECT_EQ(bench.flash_at(ST_CODE_ADDR, text.size()), Bytes(text.begin(), text.end()));
}

TEST(EraseAndFlash, LockedChipIsUnlockedInsteadOfErasedThenFlashed) {
    TempDir dir;
    const auto data = pattern(300);
    const auto path = dir.write("fw.bin", data);
    JobBench bench(locked_chip());
    bench.erase_and_flash(path);
    EXPECT_EQ(bench.log, lines({INFO_AND_UNLOCK, flashed(path, 300)}));
    // The right log alone would not prove the order of commands, so the bytes exchanged with the
    // chip are checked for the unlock sequence as well.
    EXPECT_THAT(wire_text(bench.sim.chip), HasSubstr(LOCKED_CHIP_SEQUENCE));
    EXPECT_EQ(bench.sim.chip.count(Step::EraseCmd), 0);
    EXPECT_EQ(bench.flash_at(ST_CODE_ADDR, data.size()), data);
    EXPECT_TRUE(bench.started());
}

// A chip that does not acknowledge the synchronisation byte after its unlock is not flashed.
TEST(EraseAndFlash, LockedChipMustAcknowledgeTheSyncByteAfterItsUnlock) {
    TempDir dir;
    const auto path = dir.write("fw.bin", pattern(300));
    // A refusal and no answer at all must end in the same error.
    for (const auto kind : {FaultKind::Nack, FaultKind::Silence}) {
        JobBench bench(locked_chip({{Step::Sync, kind, 1}}));  // sync 0 was the connection's
        EXPECT_THAT([&] { bench.erase_and_flash(path); },
                    ThrowsMessage<Error>("Device has not acknowledged the command 0x7f"));
        // The last entry is the success line. It must be absent, because the job may not report
        // the unlock as done before the chip has acknowledged the sync byte.
        EXPECT_EQ(bench.log, Log(INFO_AND_UNLOCK.begin(), INFO_AND_UNLOCK.end() - 1));
        EXPECT_EQ(bench.sim.chip.count(Step::WriteCmd), 0);
        EXPECT_TRUE(bench.left_in_bootloader());
    }
}

TEST(EraseAndFlash, ProgressCallbackMayBeAbsent) {
    TempDir dir;
    const auto data = pattern(300);
    const auto path = dir.write("fw.bin", data);
    JobBench bench;
    // Called without the last argument, unlike JobBench, so the job has to cope without a progress
    // callback through both writing and verifying.
    run_erase_and_flash(*bench.isp, load_firmware(path), log_into(bench.log));
    EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, flashed(path, 300)}));
    EXPECT_EQ(bench.flash_at(ST_CODE_ADDR, data.size()), data);
}

// Each is refused as the file is read, which the window does before it connects (its tests
// show that the chip then sees no byte).
TEST(LoadFirmware, RefusesAFileThatCannotBeFlashedWithItsText) {
    TempDir dir;
    std::filesystem::create_directories(dir.path("dir.bin"));
    std::filesystem::create_directories(dir.path("dir.hex"));
    const std::vector<std::pair<std::string, std::string>> cases{
        {dir.path("missing.hex"), "Firmware file does not exist: " + dir.path("missing.hex")},
        {dir.path("missing.bin"), "Firmware file does not exist: " + dir.path("missing.bin")},
        {"", "Firmware file does not exist: "},
        {dir.path("dir.bin"), dir.path("dir.bin") + ": Is a directory"},
        {dir.path("dir.hex"), dir.path("dir.hex") + ": Is a directory"},
        {dir.write("bad.hex", ":0100000001FE\nnonsense\n"), dir.path("bad.hex") + ":2: record does not start with ':'"},
        {dir.write("empty.bin", ""), dir.path("empty.bin") + " holds no data to flash"},
        {dir.write("empty.hex", hex_text({})), dir.path("empty.hex") + " holds no data to flash"},
        {dir.write("no_data.hex", ":0000000000\n:00000001FF\n"), dir.path("no_data.hex") + " holds no data to flash"}};
    for (const auto& [path, error] : cases)
        EXPECT_THAT([&] { load_firmware(path); }, ThrowsMessage<Error>(error)) << path;
}

// What load_firmware read is what reaches the chip: the file may change or go afterwards.
TEST(EraseAndFlash, FlashesTheBytesReadBeforeTheJobConnected) {
    TempDir dir;
    const auto data = pattern(300);
    const auto path = dir.write("fw.bin", data);
    const auto firmware = load_firmware(path);
    // With the file gone before the bench connects, a job that opened it again would fail. The
    // path is still needed afterwards, but just for the log line.
    std::filesystem::remove(path);
    JobBench bench;
    run_erase_and_flash(*bench.isp, firmware, log_into(bench.log));
    EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, flashed(path, 300)}));
    EXPECT_EQ(bench.flash_at(ST_CODE_ADDR, data.size()), data);
    EXPECT_TRUE(bench.started());
}

TEST(EraseAndFlash, ChipFailureLeavesThePortOpen) {
    TempDir dir;
    const auto path = dir.write("fw.bin", pattern(600));
    const std::string flashing = "Flashing " + path + " to TAMRIX ...";
    struct Case {
        Fault fault;
        std::string error;
        Log last_lines;
        std::vector<Progress> progress;
    };
    // Fault numbers count from 0, so write 1 is the second block, at 0x08000100. A refused write
    // stops the job after one progress report. An altered write goes unnoticed until that block is
    // read back: writing runs to 600 and verifying gets as far as 256. With a corrupted first read
    // of the image no verify progress appears, because a block is reported after it has matched.
    for (const auto& c : std::vector<Case>{
             {{Step::WriteData, FaultKind::Nack, 1},
              "Failed to write to address 0x08000100",
              {flashing},
              {{"write", 256, 600}}},
             {{Step::WriteData, FaultKind::AlterWrite, 1},
              "Verification failed",
              {flashing, "Verifying ..."},
              {{"write", 256, 600}, {"write", 512, 600}, {"write", 600, 600}, {"verify", 256, 600}}},
             // Read 0 is the option bytes; read 1 is the first, full block of the image.
             {{Step::ReadData, FaultKind::CorruptLast, 1},
              "Verification failed",
              {flashing, "Verifying ..."},
              {{"write", 256, 600}, {"write", 512, 600}, {"write", 600, 600}}}}) {
        JobBench bench(with_faults({c.fault}));
        EXPECT_THAT([&] { bench.erase_and_flash(path); }, ThrowsMessage<Error>(c.error));
        // The erase lines are there in every case, as the faults strike after the erase.
        EXPECT_EQ(bench.log, lines({INFO_AND_ERASE, c.last_lines}));
        EXPECT_EQ(bench.progress, c.progress) << c.error;
        EXPECT_TRUE(bench.left_in_bootloader()) << c.error;
    }
}

TEST(Jobs, UnsupportedChipFailsBeforeAnythingIsErased) {
    TempDir dir;
    const auto path = dir.write("fw.bin", pattern(10));
    const std::vector<std::pair<const char*, std::function<void(JobBench&)>>> jobs{
        {"erase only", [](JobBench& bench) { bench.erase_only(); }},
        {"erase and flash", [&](JobBench& bench) { bench.erase_and_flash(path); }}};
    for (const auto& [what, job] : jobs) {
        ChipConfig config;
        // The two bytes are read high byte first, giving the 0x0410 of the error message.
        config.pid = {0x04, 0x10};
        JobBench bench(config);
        // Marks the flash so that an erase would show; the byte must still be 0x12 after the job
        // has failed.
        bench.sim.chip.flash()[0] = 0x12;
        EXPECT_THAT([&] { job(bench); }, ThrowsMessage<Error>("Unsupported chip (ID: 0x0410)")) << what;
        // The job stops while it is still identifying the chip, so no success line and no erase
        // line may follow.
        EXPECT_EQ(bench.log, Log{"Getting chip info ..."}) << what;
        EXPECT_EQ(bench.sim.chip.flash()[0], 0x12) << what;
        EXPECT_TRUE(bench.left_in_bootloader()) << what;
    }
}

// Copies of an adder share one count, while separate adders do not. After write(3), the copy adds
// 4 and reports 7, and the last write(3) on the original reports 10. Counting per copy would make
// progress jump back at each new segment. The verify adder stands at 5, untouched by the writes.
TEST(ProgressAdder, CountsARunningTotalPerAdder) {
    std::vector<Progress> seen;
    const auto write = _make_progress_adder(progress_into(seen), "write", 10);
    const auto verify = _make_progress_adder(progress_into(seen), "verify", 10);
    write(3);
    const auto copy = write;  // as the jobs hand it to each segment
    copy(4);
    verify(5);
    write(3);
    EXPECT_THAT(seen, ElementsAre(Progress{"write", 3, 10}, Progress{"write", 7, 10}, Progress{"verify", 5, 10},
                                  Progress{"write", 10, 10}));
}

TEST(PathExtension, FollowsPosixRules) {
    // Only the part after the last slash is looked at, so "fw.hex/" has no extension. Leading dots
    // are skipped, which leaves "..." with none, but a trailing dot counts as the extension ".".
    // Letter case is kept here, so a caller that compares extensions has to ignore case itself.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fw.hex", ".hex"},      {"fw.HEX", ".HEX"},         {"a..hex", ".hex"},
        {"fw.hex.bak", ".bak"},  {"firmware", ""},           {".hex", ""},
        {"..hex", ""},           {"...", ""},                {"fw.", "."},
        {"fw.hex/firmware", ""}, {"/tmp/v1.2/fw.bin", ".bin"}, {"fw.hex/", ""},
        {"a\\b.hex\\c", ".hex\\c"},  // a backslash is part of the name
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(path_extension(path), extension) << path;
}

// Repeats the two-segment HEX job with the real serial layer and real time, so its log and
// progress must equal those from the in-memory simulation.
TEST(RealSerial, EraseAndFlashOverAPseudoTerminal) {
    TempDir dir;
    const auto path = dir.write("fw.hex", hex_text(TWO_SEGMENTS));
    SimProcess sim;
    ListedPorts ports({sim.path()});
    const auto isp = PortProgrammer::connect(ports, system_clock(), sim.path());
    Log log;
    std::vector<Progress> progress;
    run_erase_and_flash(*isp, load_firmware(path), log_into(log), progress_into(progress));

    EXPECT_EQ(log, lines({INFO_AND_ERASE, flashed(path, 400)}));
    EXPECT_EQ(progress, both_phases({100, 356, 400}, 400));
    EXPECT_FALSE(isp->is_open());
    // The simulator reports its Go addresses as text. The single address shows that the chip was
    // started once, at the start of flash, although the data begin at 0x08000400.
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto flash = sim.flash();
    for (const auto& [start, data] : TWO_SEGMENTS) {
        // Turns the absolute address into an index, as JobBench::flash_at does; for the first
        // segment that is 0x400 when flash starts at 0x08000000.
        const auto from = flash.begin() + (start - sim::Chip::FLASH_START);
        EXPECT_EQ(Bytes(from, from + static_cast<std::ptrdiff_t>(data.size())), data);
    }
}

}  // namespace
}  // namespace tamrixisp::testing
