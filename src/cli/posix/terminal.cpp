/*
 * Answers what a descriptor leads to and how wide its terminal is, falling back to default values
 * when a query fails.
 */
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/progress_display.hpp"

namespace tamrixisp {

StreamEnd stream_end(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    // st_rdev identifies the terminal device, so descriptors on one terminal compare equal.
    if (::isatty(fd) == 1) return {StreamEnd::Kind::Terminal, static_cast<unsigned long long>(status.st_rdev)};
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return {StreamEnd::Kind::Pipe};
    return {};
}

std::size_t terminal_columns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace tamrixisp
