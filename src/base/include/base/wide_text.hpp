#pragma once
// UTF-8, the text of the whole program, and UTF-16, the text of Windows' wide calls, which
// take file and port names and hand over the command line. Windows only.

#include <string>
#include <string_view>

namespace tamrixisp {

// Text that is not valid in its encoding has its bad sequences replaced (U+FFFD).
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace tamrixisp
