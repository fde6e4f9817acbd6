#pragma once
// Firmware files for tests, the benchmark and the fuzz tools: raw bytes or Intel HEX text in
// a temporary directory of their own.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tamrixisp::testing {

struct HexSegment {
    std::uint32_t start;
    std::vector<std::uint8_t> data;
};

// Intel HEX text with extended linear address records and 16-byte data records.
inline std::string hex_text(const std::vector<HexSegment>& segments) {
    std::string text;
    auto record = [&](std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n) {
        char digits[16];
        std::uint8_t sum = static_cast<std::uint8_t>(n + (offset >> 8) + (offset & 0xFF) + type);
        std::snprintf(digits, sizeof digits, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
        text += digits;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", data[i]);
            text += digits;
            sum = static_cast<std::uint8_t>(sum + data[i]);
        }
        std::snprintf(digits, sizeof digits, "%02X\n", static_cast<std::uint8_t>(-sum));
        text += digits;
    };
    for (const auto& segment : segments) {
        std::uint32_t upper = ~0u;
        for (std::size_t pos = 0; pos < segment.data.size(); pos += 16) {
            const std::uint32_t addr = segment.start + static_cast<std::uint32_t>(pos);
            if (addr >> 16 != upper) {
                upper = addr >> 16;
                const std::uint8_t base[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                record(0x04, 0, base, 2);
            }
            const std::size_t n = std::min<std::size_t>(16, segment.data.size() - pos);
            record(0x00, static_cast<std::uint16_t>(addr), segment.data.data() + pos, n);
        }
    }
    record(0x01, 0, nullptr, 0);
    return text;
}

// A directory of its own under the system's temporary directory, removed with everything in
// it when the owner goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamrixisp_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw Error("mkdtemp " + pattern + " failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

    // Makes the directories on the way, so that a name may hold a path of its own.
    std::string write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }
    // The whole file, or nothing when it does not exist.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
};

}  // namespace tamrixisp::testing
