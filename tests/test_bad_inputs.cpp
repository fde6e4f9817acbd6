// Firmware files and paths that are wrong in every way a user can get them wrong: each run
// ends with its one clear error line (or flashes the file as given), never a crash. A file
// that cannot be flashed is refused before any port is opened, in-process and in the shipped
// program over a pseudo-terminal alike: the chip hears not one byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "flasher_run.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;

FlasherRun flash(SimBench& bench, const std::vector<std::string>& args) {
    return run_flasher(args, bench.ports, bench.clock);
}

struct BadInput {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's directory
    std::string error;              // the whole error stream, "@" again for the directory
};

class BadInputs : public ::testing::TestWithParam<BadInput> {
protected:
    BadInputs() {
        files_.write("junk.hex", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
        files_.write("empty.hex", std::string());
        files_.write("empty.bin", std::string());
        files_.write("eof_only.hex", hex_text({}));
        files_.write("truncated.hex", ":10000000000102030405060708090A0B0C0D0E0F78\n:1000100010111213");
        files_.write("cut_at_line_end.hex", ":10000000000102030405060708090A0B0C0D0E0F78\n");
        // Valid in every record, so that only the address overflow can refuse it.
        files_.write("beyond.hex", hex_text({{0xFFFFFFF8u, pattern(16)}}));
        files_.write("sub/fw.bin", pattern(16));
    }
    std::vector<std::string> args_in_dir(const std::vector<std::string>& args) const {
        std::vector<std::string> expanded;
        for (const auto& arg : args) expanded.push_back(in_dir(arg));
        return expanded;
    }
    std::string in_dir(const std::string& text) const {
        const auto at = text.find('@');
        return at == std::string::npos ? text : text.substr(0, at) + files_.path(text.substr(at + 1));
    }
    TempDir files_;
};

TEST_P(BadInputs, EndWithOneClearErrorLine) {
    SimBench bench;
    const auto r = flash(bench, args_in_dir(GetParam().args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, in_dir(GetParam().error));
    EXPECT_EQ(bench.chip.count(Step::WriteCmd), 0);  // refused whole, never flashed in part
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("DONE.")));
    EXPECT_TRUE(bench.chip.gos().empty());
    // Refused before the chip is looked for: no line before the error, no port opened.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(bench.ports.opens(SIM_PORT), 0);
    EXPECT_TRUE(bench.chip.host_bytes().empty());
}

TEST_P(BadInputs, EndTheShippedProgramBeforeTheChipHearsAByte) {
    SimProcess sim;
    const auto r = Program(TAMRIXISP_CLI_PATH).run(args_in_dir(GetParam().args), sim.path(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, in_dir(GetParam().error));
    const auto report = sim.stop();
    EXPECT_EQ(report.at("host_bytes"), "0");
    EXPECT_EQ(report.at("gos"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputs,
    ::testing::Values(
        BadInput{"missing_raw", {"-f", "@missing.bin"}, "ERROR: @missing.bin: No such file or directory!\n"},
        BadInput{"missing_hex", {"-x", "@missing.hex"}, "ERROR: Path to HEX does not exists!\n"},
        // Neither the unlock nor the lock happens when the file is wrong.
        BadInput{"missing_hex_beside_unlock_and_lock", {"-u", "-l", "-x", "@missing.hex"},
                 "ERROR: Path to HEX does not exists!\n"},
        BadInput{"empty_path_beside_erase", {"-e", "--flash="}, "ERROR: : No such file or directory!\n"},
        BadInput{"empty_raw", {"-f", "@empty.bin"}, "ERROR: @empty.bin holds no data to flash!\n"},
        BadInput{"hex_without_data", {"-x", "@eof_only.hex"}, "ERROR: @eof_only.hex holds no data to flash!\n"},
        BadInput{"directory_as_raw", {"-f", "@sub"}, "ERROR: @sub: Is a directory!\n"},
        BadInput{"directory_as_hex", {"-x", "@sub"}, "ERROR: @sub: Is a directory!\n"},
        BadInput{"unreadable_file", {"-f", "/proc/self/mem"}, "ERROR: /proc/self/mem: Input/output error!\n"},
        BadInput{"binary_junk_named_hex", {"-x", "@junk.hex"}, "ERROR: @junk.hex:1: record does not start with ':'!\n"},
        BadInput{"empty_hex", {"-x", "@empty.hex"}, "ERROR: @empty.hex:1: missing end-of-file record!\n"},
        BadInput{"truncated_hex",
                 {"-x", "@truncated.hex"},
                 "ERROR: @truncated.hex:2: length byte says 16 data bytes, record has 3!\n"},
        BadInput{"hex_cut_at_a_line_end",
                 {"-x", "@cut_at_line_end.hex"},
                 "ERROR: @cut_at_line_end.hex:2: missing end-of-file record!\n"},
        BadInput{"hex_beyond_32_bits",
                 {"-x", "@beyond.hex"},
                 "ERROR: @beyond.hex:2: data at 0xfffffff8..0x100000007 goes beyond address 0xffffffff!\n"}),
    [](const auto& info) { return info.param.name; });

// Runs the body with the working directory set to dir, and puts it back afterwards.
template <class Body>
void in_directory(const std::string& dir, Body body) {
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    body();
    std::filesystem::current_path(before);
}

TEST(OddPaths, SpacesNonAsciiAndALeadingDashAreFlashedAsGiven) {
    TempDir files;
    for (const std::string name : {"my firmware.bin", "Prüfstand-ß.bin", "-starts-with-dash.bin"}) {
        const auto data = pattern(300);
        files.write(name, data);
        // The forms that give the path as typed; a separate argument beginning with a dash
        // would be read as an option, so that name goes as ./-starts-with-dash.bin there.
        const std::string separate = name.starts_with('-') ? "./" + name : name;
        const std::vector<std::pair<std::vector<std::string>, std::string>> forms{
            {{"-f", separate}, separate}, {{"--flash=" + name}, name}, {{"-f" + name}, name}};
        for (const auto& [args, typed] : forms) {
            SimBench bench;
            FlasherRun r;
            in_directory(files.path(""), [&] { r = flash(bench, args); });
            EXPECT_EQ(r.status, 0) << name << ": " << r.err;
            EXPECT_THAT(r.out, HasSubstr("Flashing " + typed + " to TAMRIX ...\n"));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip.flash().begin())) << name;
        }
    }
}

TEST(OversizedImages, TheBootloadersRefusalIsTheCheck) {
    TempDir files;
    sim::ChipConfig small;
    small.flash_size = 4096;
    SimBench bench(small);
    auto r = flash(bench, {"-f", files.write("big.bin", pattern(4096 + 100))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Failed to send address!\n");

    SimBench top;
    r = flash(top, {"-x", files.write("top.hex", hex_text({{0xFFFFFFF0u, pattern(16)}}))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Failed to send address!\n");
    EXPECT_THAT(top.sent_since(0), ::testing::IsSupersetOf({0xFF, 0xF0}));  // sent as 32 bits, not wrapped
}

}  // namespace
}  // namespace tamrixisp::testing
