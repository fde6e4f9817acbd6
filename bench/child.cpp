/*
 * Starts children by fork or posix_spawnp, gives each a pipe for its result text, and collects
 * exit status and resource use through wait4. The parent keeps only the read end: its write end
 * goes when the starting function returns, and that lets take_result meet end of file. Callers
 * reap first and read afterwards, so the text waits in the pipe's buffer until then.
 */
#include "child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/error.hpp"

extern char** environ;

namespace tamrixisp::bench {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps both descriptors out of programs started later, where a stray write end
    // would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

Usage usage_of(const rusage& r) {
    // Linux gives ru_maxrss in KiB, so 2048 becomes 2.0 MiB.
    return {seconds(r.ru_utime) + seconds(r.ru_stime), static_cast<double>(r.ru_maxrss) / 1024.0};
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Child fork_child(const std::function<std::string()>& work) {
    Pipe pipe = make_pipe();
    const pid_t pid = ::fork();
    if (pid < 0) throw Error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        pipe.read.reset();
        int status = 0;
        try {
            write_all(pipe.write.get(), work());
        } catch (const std::exception& error) {
            // The message takes the result's place on the same pipe; exit status 1 tells the
            // parent which of the two it reads.
            write_all(pipe.write.get(), error.what());
            status = 1;
        }
        ::_exit(status);
    }
    return {pid, std::move(pipe.read)};
}

Child spawn_child(const std::vector<std::string>& argv) {
    Pipe pipe = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks the close-on-exec flag, so standard output survives the exec
    // while the original ends close.
    posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw Error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return {pid, std::move(pipe.read)};
}

Reaped reap(pid_t pid) {
    int status = 0;
    rusage usage{};
    pid_t got;
    while ((got = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw Error(std::string("wait4: ") + std::strerror(errno));
    // Death by a signal counts as failure. The pid comes from wait4, since the argument may be -1.
    return {got, WIFEXITED(status) && WEXITSTATUS(status) == 0, usage_of(usage)};
}

std::string take_result(Child& child) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.result.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    child.result.reset();
    return text;
}

void run_command(const std::vector<std::string>& argv) {
    Child child = spawn_child(argv);
    const bool ok = reap(child.pid).succeeded;
    take_result(child);
    if (!ok) throw Error(argv[0] + " failed");
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage_of(usage).cpu_seconds;
}

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage_of(usage).cpu_seconds;
}

double wall_seconds() {
    using namespace std::chrono;
    // The epoch is arbitrary, so only differences between two readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tamrixisp::bench
