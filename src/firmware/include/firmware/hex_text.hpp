#pragma once
// Intel HEX text written from segments of bytes: the inverse of the reader, for the sample
// firmware and for the files that tests, benchmark and fuzz tools make.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tamrixisp {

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

}  // namespace tamrixisp
