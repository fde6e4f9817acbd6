#include <io.h>
#include <windows.h>

#include "cli/progress_display.hpp"

namespace tamrixisp {

// The window's width, not the buffer's: the buffer is often far wider than what shows.
std::size_t terminal_columns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(handle, &info)) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace tamrixisp
