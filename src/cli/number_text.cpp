/*
 * Chooses fixed or scientific notation by magnitude and leaves finding the shortest digits to
 * std::to_chars.
 */
#include "cli/number_text.hpp"

#include <charconv>
#include <cmath>

namespace tamrixisp {

std::string shortest_decimal(double value) {
    char text[64];
    const bool plain = value == 0 || std::fabs(value) >= 1e-4 || !std::isfinite(value);
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    const auto end = std::to_chars(text, text + sizeof text, value, format).ptr;
    std::string result(text, end);
    // Fixed notation gives "2" for 2.0, so ".0" is added; infinities and NaN stay as written.
    if (plain && std::isfinite(value) && result.find('.') == std::string::npos) result += ".0";
    return result;
}

}  // namespace tamrixisp
