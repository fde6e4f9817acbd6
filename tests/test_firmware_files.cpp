// Firmware files as the platform stores them: every byte read back as written, names in any
// script, and the platform's path separators.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "firmware/files.hpp"
#include "firmware/hex_text.hpp"
#include "firmware/intelhex.hpp"
#include "flasher_run.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "base/wide_text.hpp"
#endif

namespace tamrixisp::testing {
namespace {

// The bytes that a file opened as text loses or changes on Windows: 0x1A (the end of a text
// file there), CR before LF, a lone CR, a lone LF, and NUL.
Bytes text_mode_bytes() {
    Bytes data{0x1A, '\r', '\n', 0x00, '\n', '\r', 0x1A, 0x1A, '\r', '\r', '\n', 0x00};
    for (std::size_t i = 0; i < 4096; ++i) data.push_back(data[i % 12]);
    return data;
}

TEST(FirmwareFiles, EveryByteIsReadBackAsWritten) {
    TempDir dir;
    const Bytes data = text_mode_bytes();
    EXPECT_EQ(read_file(dir.write("controls.bin", data)), data);
}

TEST(FirmwareFiles, ARawImageOfControlBytesIsFlashedWhole) {
    TempDir dir;
    SimBench bench;
    const Bytes data = text_mode_bytes();
    const auto run = run_flasher({"-f", dir.write("controls.bin", data)}, bench.ports, bench.clock);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("SUCCESS: " + std::to_string(data.size()) + " bytes written and verified."));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip.flash().begin()));
}

TEST(FirmwareFiles, AHexFileWithCrLfLinesAndControlBytesInItsDataIsReadWhole) {
    TempDir dir;
    const Bytes data = text_mode_bytes();
    std::string text = hex_text({{0x08000000, data}});
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
    const auto hex = IntelHex::load(dir.write("controls.hex", text));
    ASSERT_EQ(hex.segments(), (std::vector<Segment>{{0x08000000, 0x08000000 + data.size()}}));
    EXPECT_EQ(hex.bytes(0x08000000, 0x08000000 + data.size() - 1), data);
}

// Greek and Japanese: no Western code page holds them, so a narrow call would lose them.
const std::string FOREIGN_NAME = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0";

#ifdef _WIN32
// Whether Windows' code page `page` can spell the name without stand-ins.
bool code_page_holds(unsigned page, const std::string& name) {
    const auto wide = wide_from_utf8(name);
    BOOL lost = FALSE;
    ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                          &lost);
    return lost == FALSE;
}

TEST(FirmwareFiles, TheForeignNameIsOutsideTheCodePages) {
    EXPECT_FALSE(code_page_holds(::GetACP(), FOREIGN_NAME)) << ::GetACP();
    EXPECT_FALSE(code_page_holds(::GetOEMCP(), FOREIGN_NAME)) << ::GetOEMCP();
}
#endif

TEST(FirmwareFiles, ANameInAnyScriptIsFoundAndRead) {
    TempDir dir;
    const Bytes data = pattern(300);
    const auto raw = dir.write(FOREIGN_NAME + ".bin", data);
    const auto hex = dir.write(FOREIGN_NAME + ".hex", hex_text({{0x08000000, data}}));
    EXPECT_TRUE(path_exists(raw));
    EXPECT_FALSE(path_exists(dir.path(FOREIGN_NAME + ".elf")));
    EXPECT_EQ(read_file(raw), data);
    EXPECT_EQ(IntelHex::load(hex).bytes(0x08000000, 0x08000000 + data.size() - 1), data);
}

#ifdef _WIN32
constexpr bool BACKSLASH_SEPARATES = true;
#else
constexpr bool BACKSLASH_SEPARATES = false;
#endif

TEST(PathExtension, SplitsAtThePlatformsSeparators) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fw.hex/firmware", ""},
        {"/tmp/v1.2/fw.bin", ".bin"},
        {"a\\b.hex\\c", BACKSLASH_SEPARATES ? "" : ".hex\\c"},
        {"C:\\v1.2\\firmware", BACKSLASH_SEPARATES ? "" : ".2\\firmware"},
        {"C:\\builds\\fw.HEX", ".HEX"},
        {"C:/builds/v1.2\\fw", BACKSLASH_SEPARATES ? "" : ".2\\fw"},
        {"fw.hex\\", BACKSLASH_SEPARATES ? "" : ".hex\\"},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(path_extension(path), extension) << path;
}

}  // namespace
}  // namespace tamrixisp::testing
