#pragma once
// The file system as the flasher needs it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace tamrixisp {

// True when anything (a file, a directory, ...) exists under the path.
bool path_exists(const std::string& path);

// The whole file, every byte as stored. Paths are UTF-8 on every platform. Throws Error
// "<path>: <system's text>" when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// A file read a piece at a time, so that a large one need not be held whole. Errors as for
// read_file; the file is closed when the reader goes.
class FileReader {
public:
    explicit FileReader(const std::string& path);

    // The size when opened; 0 for what has none, such as a pipe.
    std::size_t size() const { return size_; }
    // Only a regular file can be rewound and read again.
    bool regular() const { return regular_; }
    // Fills the front of `buffer`; returns how many bytes, 0 at the end of the file.
    std::size_t read(std::span<std::uint8_t> buffer);
    // All that is still to be read.
    std::vector<std::uint8_t> read_all();
    void rewind();

private:
    [[noreturn]] void fail() const;

    std::string path_;
    UniqueFd file_;  // closed on every way out, a failing constructor included
    std::size_t size_ = 0;
    bool regular_ = false;
};

// The extension of the path's last component ('/' separates, and '\' too on Windows): from
// its last point to the end, when a character other than a point stands before that point;
// "" otherwise, so that ".hex" and "..hex" are names without one.
std::string path_extension(const std::string& path);

}  // namespace tamrixisp
