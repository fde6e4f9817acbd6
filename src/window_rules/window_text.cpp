#include "window_rules/window_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <limits>
#include <string_view>

// Every conversion here goes through <charconv>: QApplication has set the C locale from the
// user's environment, and strtod or printf would then read and write 2,5 under many of them.

namespace tamrixisp {
namespace {

// Unicode's White_Space, in UTF-8: what QString::trimmed takes off too.
constexpr std::array<std::string_view, 25> WHITE_SPACE{
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",       "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The white space that `text` begins with (at_end false) or ends with, in bytes; 0 for none.
std::size_t white_space_at(std::string_view text, bool at_end) {
    for (const auto space : WHITE_SPACE)
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

std::string decimal_text(double value, std::chars_format format, int precision) {
    char text[400];  // the widest fixed form of a double, 1.8e308, has 309 digits
    return {text, std::to_chars(text, text + sizeof text, value, format, precision).ptr};
}

// A signed whole number as an exponent; one beyond the range of long long is clamped to a
// magnitude no text can make up for.
long long exponent_value(std::string_view text) {
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) value = LLONG_MAX / 2;
    return negative ? -value : value;
}

// Whether a decimal number that lies beyond the range of double is too large rather than
// too small: the power of ten of its first significant digit is then at least 0.
bool beyond_largest(std::string_view number) {
    const auto e = number.find_first_of("eE");
    const auto mantissa = number.substr(0, e);
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_not_of("-0.");  // there is one: zero is never out of range
    const long long order = first < point ? static_cast<long long>(point - first - 1)
                                          : -static_cast<long long>(first - point);
    return order + (e == std::string_view::npos ? 0 : exponent_value(number.substr(e + 1))) >= 0;
}

// What strtod gives for a number beyond the range of double: infinity for one too large,
// zero for one too small, either with the number's sign.
double beyond_range(std::string_view number) {
    const double magnitude = beyond_largest(number) ? std::numeric_limits<double>::infinity() : 0.0;
    return number.starts_with('-') ? -magnitude : magnitude;
}


}  // namespace

const std::vector<FileFilter>& firmware_filters() {
    static const std::vector<FileFilter> filters{{"Firmware files", {"*.hex", "*.bin"}}, {"All files", {"*.*"}}};
    return filters;
}

const StopQuestion& stop_question() {
    static const StopQuestion question{
        "Stop the job?",
        "A job is running. Stopped now, it ends after the exchange with the chip under way, and the chip is not "
        "started: a chip already erased holds no complete firmware until a job flashes it again.",
        "Keep the job running", "Stop it and quit"};
    return question;
}

std::string_view trimmed_text(std::string_view text) {
    while (const auto size = white_space_at(text, false)) text.remove_prefix(size);
    while (const auto size = white_space_at(text, true)) text.remove_suffix(size);
    return text;
}

std::string progress_text(const std::string& phase, std::uint64_t done, std::uint64_t total) {
    const double percent = total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return (phase == "write" ? "Writing: " : "Verifying: ") + std::to_string(done) + " / " + std::to_string(total) +
           " bytes (" + decimal_text(percent, std::chars_format::fixed, 0) + "%)";
}

std::string general_number(double value) { return decimal_text(value, std::chars_format::general, 6); }

std::optional<double> parse_seconds(const std::string& text) {
    std::string_view number = trimmed_text(text);
    // from_chars takes no plus sign, so it is dropped here, but not to let a minus through.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        if (number.starts_with('-')) return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return beyond_range(number);
    if (error != std::errc{}) return std::nullopt;
    return value;
}

}  // namespace tamrixisp
