#pragma once
// Texts the window builds from numbers, and the one number it reads. All of them use a
// decimal point, whatever the user's locale.

#include <cstdint>
#include <optional>
#include <string>

namespace tamrixisp {

// "Writing: 256 / 600 bytes (43%)"; halves round to even as printf's %.0f does, and a total
// of 0 shows 100%.
std::string progress_text(const std::string& phase, std::uint64_t done, std::uint64_t total);

// Seconds as printf's %g writes them in the C locale: 5, 2.5, 1e+06, inf.
std::string general_number(double value);

// A decimal number with optional sign, fraction and exponent, blanks around it ignored;
// nothing for any other text. Reads what strtod reads in the C locale, hexadecimal numbers
// aside: the words inf, infinity and nan (any case, nan also with "(chars)") are numbers,
// and one beyond the range of double becomes infinity or zero.
std::optional<double> parse_seconds(const std::string& text);

}  // namespace tamrixisp
