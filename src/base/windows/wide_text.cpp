/*
 * Converts between UTF-8 and UTF-16 in two calls each way: the first, given no output buffer,
 * returns the length needed, and the second fills a string of that length.
 */
#include "base/wide_text.hpp"

#include <windows.h>

namespace tamrixisp {

std::wstring wide_from_utf8(std::string_view text) {
    // The Windows call rejects a length of zero, so empty text is answered here.
    if (text.empty()) return {};
    const auto size = static_cast<int>(text.size());
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    const auto size = static_cast<int>(text.size());
    std::string narrow(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
                       '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
    return narrow;
}

}  // namespace tamrixisp
