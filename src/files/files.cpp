/*
 * Looks up paths, reads whole files and splits off extensions with POSIX calls. read_file takes
 * the size from fstat only as a first guess and reads until the end is reported; its failed calls
 * become an Error through fail.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bootloader/error.hpp"

namespace tamrixisp {
namespace {

// Call it straight after the failing call, while errno still holds that call's reason.
[[noreturn]] void fail(const std::string& path) { throw Error(path + ": " + std::strerror(errno)); }

// Closes the descriptor on every path out, the failing ones included.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail(path);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) fail(path);
    // One spare byte lets the first read already meet the end of a regular file.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
    std::size_t used = 0;
    for (;;) {
        // The room must not be zero: such a read returns 0 and would pass for the end. From a size
        // of 0 the buffer goes 1, 2, 4.
        if (used == data.size()) data.resize(2 * data.size());
        const auto n = ::read(file.fd, data.data() + used, data.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

std::string path_extension(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto point = name.rfind('.');
    // In "..hex" the last point is at 1 and the first other character at 2, so the result is
    // empty.
    if (point == std::string::npos || name.find_first_not_of('.') >= point) return {};
    return name.substr(point);
}

}  // namespace tamrixisp
