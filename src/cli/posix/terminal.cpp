#include <sys/ioctl.h>

#include "cli/progress_display.hpp"

namespace tamrixisp {

std::size_t terminal_columns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace tamrixisp
