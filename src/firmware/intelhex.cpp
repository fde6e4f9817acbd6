#include "firmware/intelhex.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>

#include "base/error.hpp"
#include "base/hex_digits.hpp"
#include "firmware/files.hpp"

namespace tamrixisp {
namespace {

constexpr std::uint64_t ADDRESS_LIMIT = 0x1'0000'0000;  // one past the last 32-bit address
constexpr std::size_t MAX_RECORD = 5 + 255;              // header, longest data, checksum
constexpr std::uint8_t NOT_HEX = 0xFF;
constexpr std::size_t PIECE_SIZE = 64 * 1024;  // of a file read in pieces

constexpr std::array<std::uint8_t, 256> NIBBLE = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_HEX);
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<std::uint8_t>(10 + i);
        table['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return table;
}();

std::string hex(std::uint64_t value, int digits) { return "0x" + hex_digits(value, digits); }

std::string data_at(std::uint64_t start, std::uint64_t end) {
    return "data at " + hex(start, 8) + ".." + hex(end - 1, 8);
}

std::string describe(char c) {
    if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
    return hex(static_cast<unsigned char>(c), 2);
}

[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& fault) {
    throw Error(name + ":" + std::to_string(line) + ": " + fault);
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\f\v";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Form and checksum are settled here, before the record's meaning is looked at. Returns the
// fault, "" for a well-formed record; `record` is not empty.
std::string decode(std::string_view record, std::array<std::uint8_t, MAX_RECORD>& out) {
    if (record[0] != ':') return "record does not start with ':'";
    const std::string_view digits = record.substr(1);
    // Digits have only their low four bits set: one pass without branches tells whether any
    // character is not a digit, and only then is the first of them looked for.
    std::uint8_t seen = 0;
    for (const char c : digits) seen |= NIBBLE[static_cast<unsigned char>(c)];
    if (seen & 0xF0) {
        for (const char c : digits) {
            if (NIBBLE[static_cast<unsigned char>(c)] == NOT_HEX) return "non-hex character " + describe(c);
        }
    }
    if (digits.size() % 2 != 0) return "odd number of hex digits (" + std::to_string(digits.size()) + ")";
    const std::size_t count = digits.size() / 2;
    if (count < 5) return "record too short (" + std::to_string(count) + " bytes, need at least 5)";
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(NIBBLE[static_cast<unsigned char>(digits[2 * i])] << 4 |
                                         NIBBLE[static_cast<unsigned char>(digits[2 * i + 1])]);
    };
    const std::size_t length = byte(0);
    if (count != 5 + length) {
        return "length byte says " + std::to_string(length) + " data bytes, record has " + std::to_string(count - 5);
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        out[i] = byte(i);
        sum = static_cast<std::uint8_t>(sum + out[i]);
    }
    const std::uint8_t expected = static_cast<std::uint8_t>(-sum);
    const std::uint8_t got = byte(count - 1);
    if (got != expected) return "bad checksum (expected " + hex(expected, 2) + ", got " + hex(got, 2) + ")";
    return {};
}

// Cuts text that comes in pieces into lines at '\n'; a line may span pieces.
template <class OnLine>
class LineSplitter {
public:
    explicit LineSplitter(OnLine& on_line) : on_line_(on_line) {}

    void feed(std::string_view piece) {
        for (std::size_t newline; (newline = piece.find('\n')) != std::string_view::npos;
             piece.remove_prefix(newline + 1)) {
            if (carry_.empty()) {
                on_line_(piece.substr(0, newline));
                continue;
            }
            carry_.append(piece.substr(0, newline));
            on_line_(std::string_view(carry_));
            carry_.clear();
        }
        carry_.append(piece);
    }
    // The last line, when the text does not end with a newline.
    void finish() {
        if (!carry_.empty()) on_line_(std::string_view(carry_));
    }

private:
    OnLine& on_line_;
    std::string carry_;
};

template <class OnLine>
void feed_file(FileReader& file, OnLine& on_line) {
    LineSplitter split(on_line);
    std::vector<std::uint8_t> piece(PIECE_SIZE);
    while (const std::size_t n = file.read(piece)) split.feed({reinterpret_cast<const char*>(piece.data()), n});
    split.finish();
}

// Checks every record and hands each data record to on_data(line, address, bytes). Both the
// fast pass and the overlap search run through here, so they agree on what the file says.
template <class Lines, class OnData>
void scan(const Lines& lines, const std::string& name, OnData on_data) {
    std::array<std::uint8_t, MAX_RECORD> record;
    std::uint64_t base = 0;
    bool ended = false;
    std::size_t line = 0;
    auto on_line = [&](std::string_view text) {
        ++line;
        const std::string_view content = trim(text);
        if (content.empty()) return;
        if (ended) fail(name, line, "record after end-of-file record");

        if (const auto fault = decode(content, record); !fault.empty()) fail(name, line, fault);
        const std::size_t length = record[0];
        const std::uint64_t offset = std::uint64_t{record[1]} << 8 | record[2];
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        const auto need = [&](std::size_t wanted) {
            if (length != wanted) {
                fail(name, line, "record type " + hex(type, 2) + " must have " + std::to_string(wanted) +
                                     " data bytes, has " + std::to_string(length));
            }
        };
        const auto value16 = [&] { return std::uint64_t{data[0]} << 8 | data[1]; };
        switch (type) {
        case 0x00: {
            const std::uint64_t start = base + offset;
            if (start + length > ADDRESS_LIMIT) {
                fail(name, line, data_at(start, start + length) + " goes beyond address 0xffffffff");
            }
            if (length != 0) on_data(line, start, std::span<const std::uint8_t>(data, length));
            break;
        }
        case 0x01:
            need(0);
            ended = true;
            break;
        case 0x02:
            need(2);
            base = value16() * 16;
            break;
        case 0x04:
            need(2);
            base = value16() << 16;
            break;
        case 0x03:  // start addresses go unused: the flasher itself decides where to jump
        case 0x05:
            need(4);
            break;
        default:
            fail(name, line, "unknown record type " + hex(type, 2));
        }
    };
    lines(on_line);
    // Refusing an unterminated file keeps a truncated download from being flashed in part.
    if (!ended) fail(name, line + 1, "missing end-of-file record");
}

// The fast pass only learns that some runs overlap; this slower pass finds the first record,
// in file order, that lands on data given before it.
template <class Lines>
[[noreturn]] void report_overlap(const Lines& lines, const std::string& name) {
    struct Seen {
        std::uint64_t end;
        std::size_t line;
    };
    std::map<std::uint64_t, Seen> seen;  // disjoint until the first overlap, which ends the search
    scan(lines, name, [&](std::size_t line, std::uint64_t start, std::span<const std::uint8_t> data) {
        const std::uint64_t end = start + data.size();
        // Of the disjoint earlier records starting below `end`, the last one reaches furthest.
        auto below = seen.lower_bound(end);
        if (below != seen.begin() && std::prev(below)->second.end > start) {
            fail(name, line, data_at(start, end) + " overlaps earlier data from line " +
                                 std::to_string(std::prev(below)->second.line));
        }
        seen.emplace(start, Seen{end, line});
    });
    throw std::logic_error(name + ": runs overlap but no record does");
}

}  // namespace

bool begins_with_hex_record(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const std::string_view first = trim(text.substr(0, text.find('\n')));
    std::array<std::uint8_t, MAX_RECORD> record;
    return !first.empty() && decode(first, record).empty();
}

// Read in pieces, a large file costs its data and not its text as well.
IntelHex IntelHex::load(const std::string& path) {
    FileReader file(path);
    if (!file.regular()) {  // a pipe cannot be read a second time to name an overlap
        const auto text = file.read_all();
        return parse({reinterpret_cast<const char*>(text.data()), text.size()}, path);
    }
    const auto lines = [&file](auto& on_line) {
        file.rewind();
        feed_file(file, on_line);
    };
    return from_lines(lines, file.size(), path);
}

IntelHex IntelHex::parse(std::string_view text, const std::string& name) {
    const auto lines = [text](auto& on_line) {
        LineSplitter split(on_line);
        split.feed(text);
        split.finish();
    };
    return from_lines(lines, text.size(), name);
}

template <class Lines>
IntelHex IntelHex::from_lines(const Lines& lines, std::size_t text_size, const std::string& name) {
    IntelHex hex;
    // Two digits per byte bound the data, so appending never reallocates; pages that the
    // data do not reach are never touched.
    hex.data_.reserve(text_size / 2);
    scan(lines, name, [&hex](std::size_t, std::uint64_t start, std::span<const std::uint8_t> data) {
        if (hex.runs_.empty() || hex.runs_.back().start + hex.runs_.back().size != start) {
            hex.runs_.push_back(Run{start, hex.data_.size(), 0});
        }
        hex.runs_.back().size += data.size();
        hex.data_.insert(hex.data_.end(), data.begin(), data.end());
    });
    if (!hex.arrange()) report_overlap(lines, name);
    return hex;
}

bool IntelHex::arrange() {
    const auto by_start = [](const Run& a, const Run& b) { return a.start < b.start; };
    // A file in address order leaves data_ in address order already: nothing to move.
    const bool in_order = std::is_sorted(runs_.begin(), runs_.end(), by_start);
    if (!in_order) std::sort(runs_.begin(), runs_.end(), by_start);
    for (std::size_t i = 1; i < runs_.size(); ++i) {
        if (runs_[i].start < runs_[i - 1].start + runs_[i - 1].size) return false;
    }
    if (!in_order) {
        std::vector<std::uint8_t> sorted;
        sorted.reserve(data_.size());
        for (Run& run : runs_) {
            const auto from = data_.begin() + static_cast<std::ptrdiff_t>(run.offset);
            run.offset = sorted.size();
            sorted.insert(sorted.end(), from, from + static_cast<std::ptrdiff_t>(run.size));
        }
        data_ = std::move(sorted);
    }
    // With data_ in address order, touching runs are neighbours there too and merge in place.
    std::size_t kept = 0;
    for (const Run& run : runs_) {
        if (kept != 0 && runs_[kept - 1].start + runs_[kept - 1].size == run.start) {
            runs_[kept - 1].size += run.size;
        } else {
            runs_[kept++] = run;
        }
    }
    runs_.resize(kept);
    return true;
}

std::vector<Segment> IntelHex::segments() const {
    std::vector<Segment> out;
    out.reserve(runs_.size());
    for (const Run& run : runs_) out.push_back(Segment{run.start, run.start + run.size});
    return out;
}

std::span<const std::uint8_t> IntelHex::view(const Segment& segment) const {
    const auto run = std::lower_bound(runs_.begin(), runs_.end(), segment.start,
                                      [](const Run& r, std::uint64_t address) { return r.start < address; });
    if (run == runs_.end() || run->start != segment.start || run->start + run->size != segment.end)
        throw Error("No segment [" + std::to_string(segment.start) + ", " + std::to_string(segment.end) + ") in the image");
    return std::span<const std::uint8_t>(data_).subspan(run->offset, run->size);
}

std::vector<std::uint8_t> IntelHex::bytes(std::uint64_t first, std::uint64_t last) const {
    if (last < first) return {};
    std::vector<std::uint8_t> out(last - first + 1, 0xFF);
    auto run = std::upper_bound(runs_.begin(), runs_.end(), first,
                                [](std::uint64_t address, const Run& r) { return address < r.start + r.size; });
    for (; run != runs_.end() && run->start <= last; ++run) {
        const std::uint64_t from = std::max(first, run->start);
        const std::uint64_t to = std::min(last, run->start + run->size - 1) + 1;  // last + 1 may overflow
        const auto source = data_.begin() + static_cast<std::ptrdiff_t>(run->offset + (from - run->start));
        std::copy(source, source + static_cast<std::ptrdiff_t>(to - from),
                  out.begin() + static_cast<std::ptrdiff_t>(from - first));
    }
    return out;
}

}  // namespace tamrixisp
