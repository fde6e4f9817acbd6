#pragma once
// Numbers in the lower-case hexadecimal of the system's messages (0x%02x, 0x%08x), in one place.

#include <charconv>
#include <cstdint>
#include <string>

namespace tamrixisp {

// `value` in lower-case hexadecimal digits, at least `digits` of them (zeros in front), without
// a prefix: hex_digits(0x7f, 2) is "7f", hex_digits(0x8000000, 8) is "08000000".
inline std::string hex_digits(std::uint64_t value, int digits) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    const auto length = static_cast<int>(end - text);
    return std::string(length < digits ? static_cast<std::size_t>(digits - length) : 0, '0') + std::string(text, end);
}

}  // namespace tamrixisp
