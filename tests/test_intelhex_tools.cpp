// The HEX reader on what only Linux has here: a directory opened as a file, a pipe, and the
// HEX files that other tools write.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "hex_records.hpp"

namespace tamrixisp::testing {
namespace {

// Loads HEX data from sources that need the system's help: a directory, a named pipe, and files
// written by objcopy and srec_cat. For the tools, a binary image is written to disk, a shell
// command turns it into HEX, and the loaded result must equal the image. Before loading, the HEX
// text is searched for the expected kind of base-address record, so that a case cannot pass on a
// different addressing form.
TEST_F(IntelHexFiles, LoadOfDirectoryNamesPathAndCause) {
    EXPECT_EQ(load_error(dir_.path()), dir_.path() + ": Is a directory");
}

TEST_F(IntelHexFiles, LoadTakesAPipeWholeAndStillNamesAnOverlap) {
    const std::string text = long_text_overlapping_its_start();
    const std::string fifo = path("fw.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread while load_error reads here.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    const std::string error = load_error(fifo);
    // A thread must be joined before it is destroyed, or the program terminates.
    writer.join();
    EXPECT_EQ(error, fifo + parse_error(text).substr(std::string("fw.hex").size()));
}

// How a tool turns in.bin into out.hex, and which base-address record the result must use.
struct Tool {
    const char* label;
    std::size_t size;
    std::uint64_t origin;
    std::string command;  // {in} and {out} stand for the file paths
    // The opening characters of a record that must start some line of the output.
    const char* base_record;
};

void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.label; }

class IntelHexFromTools : public IntelHexFiles, public ::testing::WithParamInterface<Tool> {};

// Replaces each occurrence of key. The search starts again from the beginning after a replacement,
// so value must not contain key.
std::string expand(std::string command, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    return command;
}

TEST_P(IntelHexFromTools, LoadsBackTheExactImage) {
    const Tool& tool = GetParam();
    const Bytes image = pseudo_random(tool.size);
    write("in.bin", image);
    const std::string command =
        expand(expand(tool.command, "{in}", "'" + path("in.bin") + "'"), "{out}", "'" + path("out.hex") + "'");
    // A missing tool fails here rather than skipping: the install script provides them.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The newline put in front lets the first line match as well, while still tying the match to a
    // line start.
    EXPECT_NE(("\n" + read_text("out.hex")).find(std::string("\n") + tool.base_record), std::string::npos)
        << "the tool did not write the addressing this case is meant to cover";

    const IntelHex hex = IntelHex::load(path("out.hex"));
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{tool.origin, tool.origin + tool.size}}));
    // Compared as a plain truth value, so a failure does not print the whole image.
    EXPECT_TRUE(hex.bytes(tool.origin, tool.origin + tool.size - 1) == image);
}

const std::string OBJCOPY = "objcopy -I binary -O ihex --change-addresses 0x08000000 {in} {out}";
// An address length of 4 selects linear base records, and 3 below selects segment ones. The
// trailing space lets the block size option be appended.
const std::string SREC_LINEAR = "srec_cat {in} -binary -offset 0x08000000 -o {out} -intel -address-length=4 ";
const std::string SREC_SEGMENT = "srec_cat {in} -binary -offset 0x10000 -o {out} -intel -address-length=3 ";
const char* const LINEAR = ":02000004";
const char* const SEGMENT = ":02000002";

// 70000 bytes at 0x08000000 end at 0x08011170 and so need a second base record; 200003 bytes cross
// three such borders. A block size of 255 is the largest a one-byte length can state.
INSTANTIATE_TEST_SUITE_P(
    Tools, IntelHexFromTools,
    ::testing::Values(Tool{"objcopy_1", 1, 0x08000000, OBJCOPY, LINEAR},
                    Tool{"objcopy_70000", 70000, 0x08000000, OBJCOPY, LINEAR},
                    Tool{"objcopy_200003", 200003, 0x08000000, OBJCOPY, LINEAR},
                    Tool{"srec_linear_16", 70000, 0x08000000, SREC_LINEAR + "-output_block_size=16", LINEAR},
                    Tool{"srec_linear_32", 70000, 0x08000000, SREC_LINEAR + "-output_block_size=32", LINEAR},
                    Tool{"srec_linear_255", 70000, 0x08000000, SREC_LINEAR + "-output_block_size=255", LINEAR},
                    Tool{"srec_segment_16", 70000, 0x10000, SREC_SEGMENT + "-output_block_size=16", SEGMENT},
                    Tool{"srec_segment_32", 70000, 0x10000, SREC_SEGMENT + "-output_block_size=32", SEGMENT},
                    Tool{"srec_segment_255", 70000, 0x10000, SREC_SEGMENT + "-output_block_size=255", SEGMENT}),
    [](const ::testing::TestParamInfo<Tool>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tamrixisp::testing
