// The Intel HEX reader: records, their faults, and HEX files read from disk.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "firmware/intelhex.hpp"
#include "hex_records.hpp"

namespace tamrixisp::testing {
namespace {

// Checks the Intel HEX reader from text to memory image. Most tests join records made by small
// helpers into one string, parse it, and compare the merged segments and the bytes found at
// absolute addresses. Segments are half-open, so their end is one past the last byte, while
// bytes() takes an inclusive last address. A table of malformed texts then goes through
// parse_error to pin the line number and wording of each fault. The last tests write the same kind
// of text to disk and expect load to agree with parse, with the real path in its messages.
TEST(IntelHexRecords, DataRecordsPlaceBytesAtTheirOffsets) {
    const IntelHex hex = parse(data(0x0100, {1, 2, 3}) + data(0x0200, {4}) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x100, 0x103}, {0x200, 0x201}}));
    EXPECT_EQ(hex.bytes(0x100, 0x102), (Bytes{1, 2, 3}));
    EXPECT_EQ(hex.bytes(0x200, 0x200), (Bytes{4}));
}

// A data record with no bytes is valid but must not leave a zero-length segment behind, so both
// texts give an empty list.
TEST(IntelHexRecords, OnlyEndOfFileRecordGivesNoSegments) {
    EXPECT_TRUE(parse(EOF_RECORD).segments().empty());
    EXPECT_TRUE(parse(data(0x10, {}) + EOF_RECORD).segments().empty());
}

// The base is shifted left by four bits and added to the offset: 0x1234 becomes 0x12340, and
// offset 0x0010 gives 0x12350.
TEST(IntelHexRecords, ExtendedSegmentAddressShiftsByFour) {
    const IntelHex hex = parse(segment_base(0x1234) + data(0x0010, {0xAA, 0xBB}) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x12350, 0x12352}}));
    EXPECT_EQ(hex.bytes(0x12350, 0x12351), (Bytes{0xAA, 0xBB}));
}

// The base gives 0xFFFF0 and the offset 0xFFF0, so data start at 0x10FFE0, already past 0x100000.
// The 32 bytes also carry the offset beyond 0xFFFF. Neither limit wraps the address, and the run
// ends at 0x110000 in one piece.
TEST(IntelHexRecords, ExtendedSegmentAddressIsNotWrappedAtOneMegabyte) {
    const IntelHex hex = parse(segment_base(0xFFFF) + data(0xFFF0, counting(32)) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x10FFE0, 0x110000}}));
    EXPECT_EQ(hex.bytes(0x10FFE0, 0x10FFFF), counting(32));
}

// A later base record replaces the earlier one instead of adding to it: 0x0800 gives 0x08000000,
// then 0x2000 gives 0x20000000 for the byte at offset 0.
TEST(IntelHexRecords, ExtendedLinearAddressShiftsBySixteen) {
    const IntelHex hex = parse(linear_base(0x0800) + data(0x0004, {9, 8}) + linear_base(0x2000) + data(0, {7}) +
                               EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x08000004, 0x08000006}, {0x20000000, 0x20000001}}));
    EXPECT_EQ(hex.bytes(0x08000004, 0x08000005), (Bytes{9, 8}));
    EXPECT_EQ(hex.bytes(0x20000000, 0x20000000), (Bytes{7}));
}

// Offset 0xFFF8 plus 16 bytes passes the 16-bit limit. The last eight bytes must go on to
// 0x08010000; wrapping the offset would put them at 0x08000000 and split the segment.
TEST(IntelHexRecords, RecordContinuesLinearlyAcrossSixtyFourKibibytes) {
    const IntelHex hex = parse(linear_base(0x0800) + data(0xFFF8, counting(16)) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x0800FFF8, 0x08010008}}));
    EXPECT_EQ(hex.bytes(0x0800FFF8, 0x08010007), counting(16));
}

// The last byte lies at 0xFFFFFFFF, which is still allowed, but the exclusive end is 0x100000000.
// Segment ends therefore need more than 32 bits; a 32-bit end would turn into 0.
TEST(IntelHexRecords, DataMayEndExactlyAtTheLastAddress) {
    const IntelHex hex = parse(linear_base(0xFFFF) + data(0xFFF0, counting(16)) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0xFFFFFFF0, 0x100000000}}));
}

// The front ends write and verify from views; a view must hold exactly its segment's bytes,
// and a range that is not a segment (a part of one, or one spanning a gap) is refused.
TEST(IntelHexView, HandsOutEachSegmentsBytesAndRefusesOtherRanges) {
    // The first three records arrive out of order and join into 0..48, and the fourth stands apart
    // at 0x100..0x102. A view is thus tested on a merged segment as well as on one made from a
    // single record.
    const IntelHex hex = parse(data(32, counting(16, 32)) + data(0, counting(16)) + data(16, counting(16, 16)) +
                               data(0x100, {0xEE, 0xEF}) + EOF_RECORD);
    for (const auto& segment : hex.segments()) {
        const auto view = hex.view(segment);
        // A segment's end is exclusive and the second argument of bytes() is inclusive, hence the
        // minus one.
        EXPECT_EQ(Bytes(view.begin(), view.end()), hex.bytes(segment.start, segment.end - 1));
    }
    // The ranges are, in turn, a segment without its last byte, one without its first, one
    // reaching over the gap, the tail of the second segment, and an address where no data lie.
    for (const Segment other : {Segment{0, 47}, Segment{1, 48}, Segment{0, 0x102}, Segment{0x101, 0x102}, Segment{0x200, 0x201}})
        EXPECT_THROW(hex.view(other), Error) << other.start << ".." << other.end;
}

// Types 0x03 and 0x05 hold an entry point, not data. They must neither add a segment nor move the
// base: the byte at offset 0x10 stays at 0x10 although a type 0x03 record precedes it.
TEST(IntelHexRecords, StartAddressRecordsAreIgnored) {
    const IntelHex hex = parse(record(0x03, 0, {0x12, 0x34, 0x56, 0x78}) + data(0x10, {5}) +
                               record(0x05, 0, {0x08, 0x00, 0x01, 0x23}) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x10, 0x11}}));
}

// The first record ends at 16 and the second starts there. Equal end and start count as touching,
// not as overlap, so one segment 0..32 results.
TEST(IntelHexRecords, TouchingRecordsMergeIntoOneSegment) {
    const IntelHex hex = parse(data(0, counting(16)) + data(16, counting(16, 16)) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0, 32}}));
    EXPECT_EQ(hex.bytes(0, 31), counting(32));
}

// Merging may not depend on file order. The run grows downwards from 32..48 to 16..48 to 0..48,
// and the bytes must come out in address order, while the record at 0x100 stays separate.
TEST(IntelHexRecords, ReverseOrderRecordsMergeIntoOneSegment) {
    const IntelHex hex = parse(data(32, counting(16, 32)) + data(16, counting(16, 16)) + data(0, counting(16)) +
                               data(0x100, {0xEE}) + EOF_RECORD);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0, 48}, {0x100, 0x101}}));
    EXPECT_EQ(hex.bytes(0, 47), counting(48));
    EXPECT_EQ(hex.bytes(0x100, 0x100), (Bytes{0xEE}));
}

TEST(IntelHexRecords, CrLfBlankLinesAndLowerCaseAreAccepted) {
    // The lower-case record has a correct checksum: 03 + 01 + ab + cd is 0x17c, whose low byte
    // 0x7c needs 0x84 to reach zero. Blank lines, with or without spaces and tabs, are skipped
    // before, between and after the records, even behind the end-of-file record.
    const std::string text = "\r\n" + linear_base(0x0800) + "   \t\n" + ":0300000001abcd84\r\n" + "\n" +
                             ":00000001ff\r\n" + "\r\n \n";
    const IntelHex hex = parse(text);
    EXPECT_EQ(hex.segments(), (std::vector<Segment>{{0x08000000, 0x08000003}}));
    EXPECT_EQ(hex.bytes(0x08000000, 0x08000002), (Bytes{0x01, 0xAB, 0xCD}));
}

TEST(IntelHexRecords, LastLineNeedsNoLineEnd) {
    EXPECT_EQ(parse(data(0, {1}) + ":00000001FF").segments(), (std::vector<Segment>{{0, 1}}));
}

TEST(IntelHexBytes, GapsAndOutsideAddressesReadAsErased) {
    const IntelHex hex = parse(data(0x10, {1, 2}) + data(0x14, {3}) + EOF_RECORD);
    // Nine addresses are read: 0x0E and 0x0F lie before the data, 0x12 and 0x13 in the gap, 0x15
    // and 0x16 after it. These six read as 0xFF, the value of erased flash, so a caller can ask
    // for a range without checking the segments first.
    EXPECT_EQ(hex.bytes(0x0E, 0x16), (Bytes{0xFF, 0xFF, 1, 2, 0xFF, 0xFF, 3, 0xFF, 0xFF}));
    EXPECT_EQ(hex.bytes(0x11, 0x11), (Bytes{2}));
    EXPECT_EQ(hex.bytes(0x1000, 0x1001), (Bytes{0xFF, 0xFF}));
}

// One faulty text and the error it must give. The message is matched in parts, so a case can give
// just the telling piece of a long fault.
struct Malformed {
    // Becomes part of the test's name, so it must be unique within the table and made of letters,
    // digits and underscores.
    const char* label;
    std::string text;
    // The line to be named in the message, counted from 1 and including blank lines.
    std::size_t line;
    std::string fault;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Malformed. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const Malformed& c, std::ostream* out) { *out << c.label; }

class IntelHexMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(IntelHexMalformed, FailsWithOneLineNamingFileLineAndFault) {
    const Malformed& c = GetParam();
    const std::string message = parse_error(c.text);
    // The prefix starts with the file name that parse_error gives its text, followed by the line
    // and a colon. It is compared at the very start of the message, while the fault may stand
    // anywhere after it.
    const std::string where = "fw.hex:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(message.substr(0, where.size()), where) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// A valid record placed before the fault proves that the line count is the file's, not the record's.
const std::string LEAD = data(0x1000, {0x11});

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelHexMalformed,
    ::testing::Values(
        Malformed{"no_colon", LEAD + data(0, {1}).substr(1) + EOF_RECORD, 2, "record does not start with ':'"},
        Malformed{"leading_garbage", LEAD + "x" + EOF_RECORD, 2, "record does not start with ':'"},
        Malformed{"non_hex_letter", LEAD + ":01000000G0FF\n" + EOF_RECORD, 2, "non-hex character 'G'"},
        Malformed{"non_hex_space", LEAD + ":0100 000055AA\n" + EOF_RECORD, 2, "non-hex character ' '"},
        Malformed{"non_hex_control", LEAD + ":01000000\x01" "55AA\n" + EOF_RECORD, 2, "non-hex character 0x01"},
        Malformed{"odd_digits", LEAD + ":0100000055A\n" + EOF_RECORD, 2, "odd number of hex digits (11)"},
        Malformed{"too_short", LEAD + ":00000001\n" + EOF_RECORD, 2, "record too short (4 bytes, need at least 5)"},
        Malformed{"colon_only", LEAD + ":\n" + EOF_RECORD, 2, "record too short (0 bytes"},
        Malformed{"length_says_more", LEAD + ":0200000001FD\n" + EOF_RECORD, 2,
                  "length byte says 2 data bytes, record has 1"},
        Malformed{"length_says_less", LEAD + ":010000000102FC\n" + EOF_RECORD, 2,
                  "length byte says 1 data bytes, record has 2"},
        Malformed{"bad_checksum", LEAD + ":0100000055AB\n" + EOF_RECORD, 2, "bad checksum (expected 0xaa, got 0xab)"},
        Malformed{"unknown_type", LEAD + record(0x06, 0, {}) + EOF_RECORD, 2, "unknown record type 0x06"},
        Malformed{"eof_with_data", LEAD + record(0x01, 0, {0}), 2, "record type 0x01 must have 0 data bytes, has 1"},
        Malformed{"segment_base_short", LEAD + record(0x02, 0, {1}) + EOF_RECORD, 2,
                  "record type 0x02 must have 2 data bytes, has 1"},
        Malformed{"segment_start_short", LEAD + record(0x03, 0, {1, 2}) + EOF_RECORD, 2,
                  "record type 0x03 must have 4 data bytes, has 2"},
        Malformed{"linear_base_long", LEAD + record(0x04, 0, {1, 2, 3}) + EOF_RECORD, 2,
                  "record type 0x04 must have 2 data bytes, has 3"},
        Malformed{"linear_start_long", LEAD + record(0x05, 0, {1, 2, 3, 4, 5}) + EOF_RECORD, 2,
                  "record type 0x05 must have 4 data bytes, has 5"},
        Malformed{"beyond_last_address", LEAD + linear_base(0xFFFF) + data(0xFFF8, counting(16)) + EOF_RECORD, 3,
                  "data at 0xfffffff8..0x100000007 goes beyond address 0xffffffff"},
        Malformed{"record_after_eof", LEAD + EOF_RECORD + data(0, {1}), 3, "record after end-of-file record"},
        Malformed{"second_eof_after_blank", LEAD + EOF_RECORD + "\n" + EOF_RECORD, 4,
                  "record after end-of-file record"},
        Malformed{"missing_eof", LEAD + data(0, {1}), 3, "missing end-of-file record"},
        Malformed{"missing_eof_no_line_end", LEAD + ":0100000055AA", 3, "missing end-of-file record"},
        Malformed{"missing_eof_blank_tail", LEAD + "\n\r\n", 4, "missing end-of-file record"},
        Malformed{"empty_file", "", 1, "missing end-of-file record"},
        Malformed{"overlap_later_higher", LEAD + data(0, counting(16)) + data(8, counting(16)) + EOF_RECORD, 3,
                  "data at 0x00000008..0x00000017 overlaps earlier data from line 2"},
        Malformed{"overlap_later_lower", LEAD + data(0x10, counting(16)) + data(0x08, counting(16)) + EOF_RECORD, 3,
                  "data at 0x00000008..0x00000017 overlaps earlier data from line 2"},
        Malformed{"overlap_duplicate", LEAD + data(0, {1}) + data(0x40, {2}) + data(0, {1}) + EOF_RECORD, 4,
                  "data at 0x00000000..0x00000000 overlaps earlier data from line 2"},
        Malformed{"overlap_inside_merged_run",
                  LEAD + data(0, counting(16)) + data(16, counting(16)) + data(0x100, {1}) + data(20, {1, 2, 3}) +
                      EOF_RECORD,
                  5, "overlaps earlier data from line 3"},
        Malformed{"overlap_across_address_forms",
                  LEAD + linear_base(0x0001) + data(0, {1}) + segment_base(0x1000) + data(0, {1}) + EOF_RECORD, 5,
                  "data at 0x00010000..0x00010000 overlaps earlier data from line 3"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.label); });

// What -f notes as plainly HEX: a first line that is a whole record with its checksum right,
// whatever follows; a first line with any fault of form, or none at all, is not.
TEST(BeginsWithHexRecord, TakesTheFirstLineAloneAndOnlyAWholeRecord) {
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // The check is narrower than the parser in one way and wider in another. An empty first line
    // gives false, though parse skips blank lines, and an unknown record type gives true, though
    // parse refuses it. In the first false case the sum is 0x01, so the checksum has to be FF and
    // FE fails.
    const std::vector<std::pair<std::string, bool>> cases{
        {EOF_RECORD, true},
        {data(0x1000, {0x11}) + "anything at all\xff\x00", true},
        {"  :00000001FF\r\n", true},
        {":00000001FF", true},  // no line end
        {record(0x06, 0, {}), true},  // a whole record; its type is the reader's business
        {":00000001FE\n" + EOF_RECORD, false},
        {":0100000055A\n", false},
        {":01000000G0FF\n", false},
        {":00000001\n", false},
        {":\n", false},
        {"\n" + EOF_RECORD, false},
        {"", false},
        {"\x7f" "ELF\x02\x01\x01", false}};
    for (const auto& [text, hex] : cases) EXPECT_EQ(begins_with_hex_record(bytes(text)), hex) << text;
}

TEST_F(IntelHexFiles, LoadReadsTheFile) {
    const std::string text = linear_base(0x0800) + data(0, {1, 2}) + EOF_RECORD;
    write("fw.hex", Bytes(text.begin(), text.end()));
    EXPECT_EQ(IntelHex::load(path("fw.hex")).segments(), (std::vector<Segment>{{0x08000000, 0x08000002}}));
}

TEST_F(IntelHexFiles, LoadNamesThePathInParseErrors) {
    const std::string text = data(0, {1});
    write("cut.hex", Bytes(text.begin(), text.end()));
    EXPECT_EQ(load_error(path("cut.hex")), path("cut.hex") + ":2: missing end-of-file record");
}

TEST_F(IntelHexFiles, LoadOfMissingFileNamesPathAndCause) {
    EXPECT_EQ(load_error(path("absent.hex")), path("absent.hex") + ": No such file or directory");
}

TEST_F(IntelHexFiles, LoadNamesAnOverlapFarIntoTheFileAsParseDoes) {
    const std::string text = long_text_overlapping_its_start();
    write("long.hex", Bytes(text.begin(), text.end()));
    // The message from parse_error starts with "fw.hex". Cutting off that name leaves the line and
    // the fault, which must be the same when the text is loaded from disk under another path.
    EXPECT_EQ(load_error(path("long.hex")), path("long.hex") + parse_error(text).substr(std::string("fw.hex").size()));
}

}  // namespace
}  // namespace tamrixisp::testing
