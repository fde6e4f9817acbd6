/*
 * Starts a program under Wine with its standard input and output on two pipes, and talks to it in
 * lines. Each call writes one line of escaped fields and blocks until one whole reply line is
 * back, so commands and replies stay paired by order alone. Closing the command pipe ends the
 * exchange.
 */
#include "window_driver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.hpp"
#include "driver_text.hpp"
#include "wine_session.hpp"

extern char** environ;

namespace tamrixisp::testing {
namespace {

// One command: its fields, escaped, between tabs.
std::string command_line(std::initializer_list<std::string> fields) {
    std::string line;
    for (const auto& field : fields) line += (line.empty() ? "" : "\t") + driver_escaped(field);
    return line + "\n";
}

}  // namespace

WindowDriver::WindowDriver() {
    int to[2], from[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end; the dup2 copies stay open.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw Error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
    std::string wine = sandbox_variable("TAMRIXISP_WINE"), exe = sandbox_variable("TAMRIXISP_WINDOW_DRIVER");
    char* argv[] = {wine.data(), exe.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, wine.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    commands_ = UniqueFd(to[1]);
    replies_ = ::fdopen(from[0], "r");
    if (rc != 0 || replies_ == nullptr) throw Error("cannot start the window's driver");
}

WindowDriver::~WindowDriver() {
    commands_ = UniqueFd();  // the end of its input ends it
    // The wait comes after the command pipe is closed; the other way round, both sides would wait
    // for each other.
    std::fclose(replies_);
    ::waitpid(pid_, nullptr, 0);
}

std::string WindowDriver::raw_reply(const std::string& line) {
    if (::write(commands_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw Error("the window's driver went away");
    std::string reply;
    char buffer[65536];
    // A reply longer than the buffer arrives in pieces, and only the last ends in a newline.
    while (reply.empty() || reply.back() != '\n') {
        if (std::fgets(buffer, sizeof buffer, replies_) == nullptr) throw Error("the window's driver ended");
        reply += buffer;
    }
    reply.pop_back();
    if (reply.starts_with("error ")) throw Error(line + " -> " + driver_unescaped(reply));
    return reply;
}

std::string WindowDriver::ask(std::initializer_list<std::string> fields) {
    return driver_unescaped(raw_reply(command_line(fields)));
}

std::vector<std::string> WindowDriver::ask_fields(std::initializer_list<std::string> fields) {
    std::vector<std::string> parts;
    // Split before unescaping, so that a tab inside a field is not taken for a separator.
    for (const auto& part : split(raw_reply(command_line(fields)), '\t')) parts.push_back(driver_unescaped(part));
    return parts;
}

std::vector<std::string> WindowDriver::log() {
    std::vector<std::string> lines;
    for (auto& line : split(text("log"), '\n')) {
        // Text "a\r\nb" gives "a" and "b".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tamrixisp::testing
