// Firmware files and paths that are wrong in every way a user can get them wrong: each run
// ends with its one clear error line (or flashes the file as given), never a crash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "flasher_run.hpp"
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
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputs,
    ::testing::Values(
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

TEST(EmptyImages, AnEmptyRawFileFlashesNothingAndSucceeds) {
    TempDir files;
    SimBench bench;
    const auto r = flash(bench, {"-f", files.write("empty.bin", std::string())});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 0 bytes written and verified.\nDONE.\n"));
}

}  // namespace
}  // namespace tamrixisp::testing
