#pragma once
// window_driver.exe (tests/windows/window_driver.cpp) in the Wine session, asked one command
// at a time: the window's tests and the benchmark work tamrixisp_gui.exe through it.

#include <sys/types.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace tamrixisp::testing {

class WindowDriver {
public:
    // Starts the driver that TAMRIXISP_WINDOW_DRIVER names, under the session's Wine.
    WindowDriver();
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    // The reply, unescaped; throws Error, with the command and the driver's text, when the
    // driver answers "error ...".
    std::string ask(std::initializer_list<std::string> fields);
    // The reply's tab-separated fields, each unescaped.
    std::vector<std::string> ask_fields(std::initializer_list<std::string> fields);
    std::string text(const std::string& control) { return ask({"text", control}); }
    // The log's lines, without their line ends.
    std::vector<std::string> log();
    bool enabled(const std::string& control) { return ask({"enabled", control}) == "1"; }

private:
    std::string raw_reply(const std::string& line);

    pid_t pid_ = -1;
    UniqueFd commands_;
    FILE* replies_ = nullptr;
};

}  // namespace tamrixisp::testing
