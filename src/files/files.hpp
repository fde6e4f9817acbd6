#pragma once
// The file system as the flasher needs it.

#include <cstdint>
#include <string>
#include <vector>

namespace tamrixisp {

// True when anything (a file, a directory, ...) exists under the path.
bool path_exists(const std::string& path);

// The whole file. Throws Error "<path>: <system's text>" when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// The extension of the path's last component ('/' separates): from its last point to the
// end, when a character other than a point stands before that point; "" otherwise, so that
// ".hex" and "..hex" are names without one.
std::string path_extension(const std::string& path);

}  // namespace tamrixisp
