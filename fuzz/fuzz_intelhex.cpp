// The Intel HEX reader on arbitrary bytes. Every input ends in an image or in an Error that
// names the file and the line; an image keeps the reader's promises about its segments and
// bytes. Anything else aborts, which libFuzzer and the corpus replay report alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firmware/intelhex.hpp"

namespace {

using tamrixisp::IntelHex;
using tamrixisp::Segment;

constexpr std::string_view NAME = "fuzz.hex";
constexpr std::uint64_t ADDRESS_LIMIT = 0x1'0000'0000;
// Only gaps up to this size are read back, so that an image with far-apart segments cannot
// make one input allocate gigabytes.
constexpr std::uint64_t GAP_PROBE = 4096;

void require(bool condition) {
    if (!condition) std::abort();
}

// "fuzz.hex:<line>: <fault>": the user learns where the file went wrong.
void check_message(std::string_view message) {
    require(message.substr(0, NAME.size() + 1) == std::string(NAME) + ":");
    const std::string_view rest = message.substr(NAME.size() + 1);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    require(digits != 0 && digits != std::string_view::npos);
    require(rest.substr(digits, 2) == ": " && rest.size() > digits + 2);
}

// Between two neighbouring segments nothing is stored: the range across the gap holds the
// last byte before it, erased flash, then the first byte after it.
void check_gap(const IntelHex& hex, const Segment& before, std::uint8_t last_before, const Segment& after,
               std::uint8_t first_after) {
    if (after.start - before.end > GAP_PROBE) return;
    const auto across = hex.bytes(before.end - 1, after.start);
    require(across.size() == after.start - before.end + 2);
    require(across.front() == last_before && across.back() == first_after);
    require(std::all_of(across.begin() + 1, across.end() - 1, [](std::uint8_t b) { return b == 0xFF; }));
}

void check_image(const IntelHex& hex, std::size_t text_size) {
    const auto segments = hex.segments();
    std::vector<std::vector<std::uint8_t>> contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        require(segment.start < segment.end && segment.end <= ADDRESS_LIMIT);
        // Sorted and disjoint, with touching data merged into one segment.
        if (i > 0) require(segments[i - 1].end < segment.start);
        contents.push_back(hex.bytes(segment.start, segment.end - 1));
        require(contents.back().size() == segment.end - segment.start);
        total += contents.back().size();
    }
    // Two hex digits per data byte bound what a file of this size can hold.
    require(total <= text_size / 2);
    for (std::size_t i = 1; i < segments.size(); ++i)
        check_gap(hex, segments[i - 1], contents[i - 1].back(), segments[i], contents[i].front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        check_image(IntelHex::parse(text, std::string(NAME)), size);
    } catch (const tamrixisp::Error& error) {
        check_message(error.what());
    }
    return 0;
}
