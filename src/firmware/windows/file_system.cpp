#include "../file_system.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "base/wide_text.hpp"

namespace tamrixisp::file_system {
namespace {

// What the file system holds under the path; INVALID_FILE_ATTRIBUTES when nothing. Unlike
// the C run-time's stat, this finds a directory named with a separator at its end.
DWORD attributes_of(const std::string& path) { return ::GetFileAttributesW(wide_from_utf8(path).c_str()); }

}  // namespace

// The wide call, since the narrow one would read the name in the console's code page.
// Without _O_BINARY the C run-time would turn CR LF into LF and end the file at a 0x1A byte.
// A directory is refused as one (the run-time says only "Permission denied"), as on Linux.
int open_for_reading(const std::string& path) {
    const int fd = ::_wopen(wide_from_utf8(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0 && errno == EACCES) {
        const DWORD attributes = attributes_of(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) errno = EISDIR;
    }
    return fd;
}

bool exists(const std::string& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

std::string_view separators() { return "\\/"; }

}  // namespace tamrixisp::file_system
