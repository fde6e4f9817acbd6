/*
 * Formats transfer progress and numbers as text, and reads a typed number of seconds back. The
 * functions share no state, and text that is not wholly a number yields nothing.
 */
#include "gui/window_text.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamrixisp {

std::string progress_text(const std::string& phase, std::uint64_t done, std::uint64_t total) {
    // An empty transfer counts as complete, which avoids dividing zero by zero; 512 of 2048 bytes
    // gives 25%.
    const double percent = total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    char text[128];
    std::snprintf(text, sizeof text, "%s: %llu / %llu bytes (%.0f%%)", phase == "write" ? "Writing" : "Verifying",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent);
    return text;
}

// Six significant digits without trailing zeros: 2.0 gives "2", 0.25 gives "0.25".
std::string general_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::optional<double> parse_seconds(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    const std::string number = text.substr(first, last - first + 1);
    // strtod also reads hexadecimal numbers, which are no decimal text.
    if (number.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5s" is refused here although 1.5
    // was read.
    if (end != number.c_str() + number.size()) return std::nullopt;
    return value;
}

}  // namespace tamrixisp
