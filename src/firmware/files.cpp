/*
 * Reads firmware files through a descriptor that the platform's file_system functions open. The
 * FileReader constructor opens and measures the file, read hands out pieces, and read_all repeats
 * read from the current position to the end. read_file does it all with a temporary reader.
 */
#include "firmware/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "file_system.hpp"

namespace tamrixisp {

FileReader::FileReader(const std::string& path) : path_(path), file_(file_system::open_for_reading(path)) {
    if (!file_) fail();
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) fail();
    size_ = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    regular_ = S_ISREG(info.st_mode);
}

void FileReader::fail() const { throw Error(path_ + ": " + std::strerror(errno)); }

// An empty buffer also gives 0, just like the end of the file, so a caller reading to the end must
// offer at least one byte.
std::size_t FileReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto n = ::read(file_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail();
    }
}

bool path_exists(const std::string& path) { return file_system::exists(path); }

std::vector<std::uint8_t> FileReader::read_all() {
    // One spare byte lets the first read already meet the end of a regular file.
    std::vector<std::uint8_t> data(size_ + 1);
    std::size_t used = 0;
    for (;;) {
        // Covers a file that grew since it was opened and one that reported size 0, whose room
        // goes 1, 2, 4.
        if (used == data.size()) data.resize(2 * data.size());
        const auto n = read(std::span(data).subspan(used));
        if (n == 0) break;
        used += n;
    }
    data.resize(used);
    return data;
}

// Moves the position only; size_ stays as measured at opening. A pipe cannot seek, so this throws
// there.
void FileReader::rewind() {
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) fail();
}

std::vector<std::uint8_t> read_file(const std::string& path) { return FileReader(path).read_all(); }

std::string path_extension(const std::string& path) {
    const auto slash = path.find_last_of(file_system::separators());
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto point = name.rfind('.');
    // "a.hex" has another character at 0, before its point at 1, and yields ".hex"; a name of
    // points alone finds npos and yields nothing.
    if (point == std::string::npos || name.find_first_not_of('.') >= point) return {};
    return name.substr(point);
}

}  // namespace tamrixisp
