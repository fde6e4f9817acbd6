/*
 * Answers the file questions with POSIX calls; an open that fails returns -1 and leaves its reason
 * in errno.
 */
#include "../file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tamrixisp::file_system {

int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string_view separators() { return "/"; }

}  // namespace tamrixisp::file_system
