#pragma once
// Reader for Intel HEX firmware files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrixisp {

// A run of occupied addresses [start, end).
struct Segment {
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Segment&) const = default;
};

// True when the data's first line (up to its first newline, blanks around it aside) is one
// well-formed Intel HEX record with a right checksum: text that a raw binary almost never
// begins with. Reads nothing beyond that line.
bool begins_with_hex_record(std::span<const std::uint8_t> data);

class IntelHex {
public:
    // Reads and parses a whole file. Throws Error naming the file, the line and the fault.
    static IntelHex load(const std::string& path);
    // Parses HEX text; `name` stands for the file in error messages.
    static IntelHex parse(std::string_view text, const std::string& name);

    // Occupied addresses, sorted, with touching data merged.
    std::vector<Segment> segments() const;
    // The bytes of [first, last]; addresses that hold no data read as 0xFF.
    std::vector<std::uint8_t> bytes(std::uint64_t first, std::uint64_t last) const;
    // The bytes of one of segments(), without a copy; valid while the image lives.
    // Throws Error for a range that is not one of its segments.
    std::span<const std::uint8_t> view(const Segment& segment) const;

private:
    // A run's bytes live in data_, so that a large image costs one buffer, not one per run.
    struct Run {
        std::uint64_t start;
        std::size_t offset;  // into data_
        std::size_t size;
    };
    // Builds the image from the lines that `lines` hands, in order, to the callback it is given;
    // `text_size` bounds the data. Each call of `lines` goes through the text from its start.
    template <class Lines>
    static IntelHex from_lines(const Lines& lines, std::size_t text_size, const std::string& name);
    // Sorts and merges the runs; false when two of them overlap.
    bool arrange();

    std::vector<Run> runs_;  // sorted by start, disjoint, not touching
    std::vector<std::uint8_t> data_;  // the runs' bytes, in address order
};

}  // namespace tamrixisp
