/*
 * Runs the simulator as a child and talks to it through its standard output, a signal and two
 * files. The constructor takes the first line printed as the device path; wait_for() reads the
 * later ones. stop() ends the child and parses its report, and flash() reads the dump, so flash()
 * belongs after stop().
 */
#include "pty_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tamrixisp::testing {

SimProcess::SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {TAMRIXISP_SIM_PATH, "--report", dir_.path("report"), "--flash-dump", dir_.path("flash")});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe failed");
    out_.reset(fds[0]);
    UniqueFd in(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output stays open in the child, while the close-on-exec originals do
    // not.
    posix_spawn_file_actions_adddup2(&actions, in.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our writing end gone, the simulator's exit shows as an end of file in next_line()
    // instead of a read that never returns.
    in.reset();
    if (rc != 0) throw Error("cannot start " + std::string(argv[0]));
    path_ = next_line().value_or("");
    if (path_.empty()) {
        // A constructor that throws gets no destructor call, so the child has to be stopped here.
        stop();
        throw Error("simulator printed no device path");
    }
}

SimProcess::~SimProcess() { stop(); }

// Reads byte by byte so that nothing after the newline is taken: wait_for() polls the descriptor
// and would not see lines held in a buffer. Text cut off before its newline is dropped.
std::optional<std::string> SimProcess::next_line() {
    std::string line;
    char c;
    for (;;) {
        if (::read(out_.get(), &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

void SimProcess::wait_for(const std::string& line) {
    using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::steady_clock;
    const auto until = steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        // Worked out anew each round, so skipped lines do not extend the limit: after 30 seconds
        // of them, poll gets 90000 ms.
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        pollfd notices{out_.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&notices, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw Error("the simulator has not printed " + line + " within two minutes");
        const auto got = next_line();
        if (!got) throw Error("the simulator ended without printing " + line);
        if (*got == line) return;
    }
}

// Can be called again: with `pid_` at -1 it only rereads the report, as the destructor does after
// a test's own call. Reaping comes before reading, so the simulator is done writing. A line
// "gos=0x08000000" becomes the entry "gos", split at the first '='; a line without one is skipped.
std::map<std::string, std::string> SimProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::map<std::string, std::string> report;
    std::ifstream in(dir_.path("report"));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

std::vector<std::uint8_t> SimProcess::flash() const {
    std::ifstream in(dir_.path("flash"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tamrixisp::testing
