#pragma once
// The window's texts, as its user sees them (UTF-8), and the texts it builds from numbers
// and reads as one. Numbers use a decimal point, whatever the user's locale. A toolkit that
// reads '&' as a mnemonic's mark escapes it itself: the first button shows "Erase && Flash".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window_rules/window_view.hpp"

namespace tamrixisp {

inline constexpr const char* WINDOW_TITLE = "TAMRIX ISP Flasher";
// The window icon, relative to the resource directory (resources.hpp).
inline constexpr const char* ICON_FILE = "./favicon.ico";

// The captions, row by row.
inline constexpr const char* PORT_CAPTION = "COM Port:";
inline constexpr const char* REFRESH_CAPTION = "Refresh";
inline constexpr const char* RETRY_CAPTION = "Retry for (s):";
inline constexpr const char* FIRMWARE_CAPTION = "Firmware:";
inline constexpr const char* BROWSE_CAPTION = "Browse...";
inline constexpr const char* FLASH_CAPTION = "Erase && Flash";
inline constexpr const char* ERASE_CAPTION = "Erase Only";
// The retry field's text when the window opens.
inline constexpr const char* RETRY_START = "5";

// The error boxes before a job.
inline constexpr const char* ERROR_TITLE = "Error";
inline constexpr const char* NO_PORT_TEXT = "Please select a COM port.";
inline constexpr const char* BAD_RETRY_TEXT = "\"Retry for (s)\" must be a number >= 0.";
inline constexpr const char* NO_FIRMWARE_TEXT = "Select a firmware file to flash.";

// The file dialog of "Browse...".
inline constexpr const char* BROWSE_TITLE = "Select firmware file";
const std::vector<FileFilter>& firmware_filters();

// The question when the window is closed during a job.
const StopQuestion& stop_question();

// "Writing: 256 / 600 bytes (43%)"; halves round to even as printf's %.0f does, and a total
// of 0 shows 100%.
std::string progress_text(const std::string& phase, std::uint64_t done, std::uint64_t total);

// Seconds as printf's %g writes them in the C locale: 5, 2.5, 1e+06, inf.
std::string general_number(double value);

// UTF-8 text without the Unicode white space (White_Space: the ASCII blanks, U+0085, the
// no-break and the other spaces of U+2000 to U+200A, U+1680, U+2028, U+2029, U+202F,
// U+205F, U+3000) at both ends. The rule of both the retry text and the firmware path.
std::string_view trimmed_text(std::string_view text);

// A decimal number with optional sign, fraction and exponent, white space around it
// ignored (trimmed_text); nothing for any other text. Reads what strtod reads in the C
// locale, hexadecimal numbers aside: the words inf, infinity and nan (any case, nan also
// with "(chars)") are numbers, and one beyond the range of double becomes infinity or zero.
std::optional<double> parse_seconds(const std::string& text);

}  // namespace tamrixisp
