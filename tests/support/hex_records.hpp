#pragma once
// Intel HEX records written out by hand, and a directory of HEX files, for the HEX reader's
// suites (the Linux-only ones, on pipes and other tools' output, live apart).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "firmware/intelhex.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds one well-formed record, so that each test spells out only what it is about.
inline std::string record(std::uint8_t type, std::uint16_t offset, const Bytes& data) {
    Bytes all{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
              static_cast<std::uint8_t>(offset), type};
    all.insert(all.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (const std::uint8_t b : all) sum = static_cast<std::uint8_t>(sum + b);
    all.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    for (const std::uint8_t b : all) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text + "\n";
}

inline std::string data(std::uint16_t offset, const Bytes& bytes) { return record(0x00, offset, bytes); }
inline std::string segment_base(std::uint16_t value) { return record(0x02, 0, {std::uint8_t(value >> 8), std::uint8_t(value)}); }
inline std::string linear_base(std::uint16_t value) { return record(0x04, 0, {std::uint8_t(value >> 8), std::uint8_t(value)}); }
inline const std::string EOF_RECORD = ":00000001FF\n";

// Distinct values per position, so that a byte landing one address off shows up.
inline Bytes counting(std::size_t size, std::uint8_t first = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline Bytes pseudo_random(std::size_t size) {
    std::mt19937 generator(static_cast<std::uint32_t>(size));
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(size);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(byte(generator));
    return out;
}

inline IntelHex parse(const std::string& text) { return IntelHex::parse(text, "fw.hex"); }

inline std::string parse_error(const std::string& text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Gives each test its own directory, so that parallel runs of the suite do not collide.
class IntelHexFiles : public ::testing::Test {
protected:
    std::string path(const std::string& file) const { return dir_.path(file); }

    void write(const std::string& file, const Bytes& bytes) const {
        std::ofstream out(path(file), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }

    std::string read_text(const std::string& file) const {
        std::ifstream in(path(file), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string load_error(const std::string& file) const {
        try {
            IntelHex::load(file);
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    }

    TempDir dir_;
};

// Many pieces of the file go by before the record that lands on the first one; naming it
// takes a second pass over the file.
inline std::string long_text_overlapping_its_start() {
    std::string text;
    for (std::uint16_t offset = 0; offset < 0x8000; offset += 16) text += data(offset, counting(16));
    return text + data(8, {1}) + EOF_RECORD;
}

}  // namespace tamrixisp::testing
