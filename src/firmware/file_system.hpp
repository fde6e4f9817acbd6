#pragma once
// The platform's side of reading firmware files; posix/ and windows/ each define it.

#include <string>
#include <string_view>

namespace tamrixisp::file_system {

// A descriptor open for reading the file at `path` (UTF-8), in binary mode (every byte as
// it is stored) and not inherited by programs started later; negative, with errno set,
// when it cannot be opened.
int open_for_reading(const std::string& path);

// True when anything (a file, a directory, ...) exists under the path.
bool exists(const std::string& path);

// The characters that separate a path's components.
std::string_view separators();

}  // namespace tamrixisp::file_system
