#pragma once
// A shell command line run to its end, its standard output captured.

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tamrixisp::testing {

struct ShellRun {
    int status;  // the exit status, or -1 when the command did not exit by itself
    std::string output;
};

// `text` as one word of a shell command line, whatever characters it holds.
inline std::string shell_quoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Blocks until the command and its standard output end. Throws when no shell can start.
inline ShellRun run_shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tamrixisp::testing
