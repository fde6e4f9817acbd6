/*
 * Starts a child program with posix_spawn and gathers what it writes and how it ended. start()
 * turns the chosen streams into file actions through set_up(), spawns, and closes this process's
 * copies of the child's ends. From then on a Drain thread reads each pipe, and one more the
 * pseudo-terminal, while the test may type() or wait for text. finish() reaps the child first and
 * collects the output after, so it must follow a start() that succeeded.
 */
#include "program_run.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/error.hpp"

extern char** environ;

namespace tamrixisp::testing {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result points into `texts`, which must stay alive and unchanged while it is in use. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

// The thread starts in the initializer list and uses the descriptor, mutex, condition and text at
// once, so `thread_` has to stay the last member declared.
Drain::Drain(int fd)
    : fd_(fd), thread_([this] {
          char buffer[4096];
          // A read broken off by a signal is tried again; an end of file or any other error, such
          // as a terminal's EIO, ends the thread.
          for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
              if (n <= 0) continue;
              // Locked for the append alone, not for the blocking read, so that wait_until() can
              // look at the text while the program is quiet.
              const std::lock_guard lock(mutex_);
              text_.append(buffer, static_cast<std::size_t>(n));
              arrived_.notify_all();
          }
      }) {}

Drain::~Drain() {
    if (thread_.joinable()) thread_.join();
}

// Joining first means the whole text is in and can be read without the lock. It works once per
// object, as a thread cannot be joined twice.
std::string Drain::finish() {
    thread_.join();
    return text_;
}

// `done` sees all the text since the start, not just the new part, and is tried before any
// waiting. It runs with the mutex held, so it must not call back into this Drain.
bool Drain::wait_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return done(text_); });
}

pid_t Program::start(const std::vector<std::string>& args, const std::string& ports, Streams streams) {
    streams_ = streams;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    set_up(actions, STDIN_FILENO, streams.in);
    set_up(actions, STDOUT_FILENO, streams.out);
    set_up(actions, STDERR_FILENO, streams.err);

    std::vector<std::string> argv_text{program_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The test's own entries go in first and the inherited ones of the same name are left out
    // below, so that each of these names stands in the environment once.
    std::vector<std::string> env_text{"TAMRIXISP_PORTS=" + ports};
    if (streams.term != nullptr) env_text.push_back("TERM=" + std::string(streams.term));
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view entry_text(*entry);
        if (!entry_text.starts_with("TAMRIXISP_PORTS=") && !(streams.term && entry_text.starts_with("TERM=")))
            env_text.emplace_back(*entry);
    }

    // The program is taken as a path, with no search of PATH. Both pointer arrays are temporaries
    // that last until the call returns.
    const int rc = ::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, pointers(argv_text).data(),
                                 pointers(env_text).data());
    posix_spawn_file_actions_destroy(&actions);
    // Done before the error check too: a writing end left open here would keep a Drain from seeing
    // the end, and joining its thread would hang.
    pipes_.clear();  // the program holds its ends now
    if (rc != 0) throw Error("cannot start " + program_);
    return pid_;
}

// Waiting before collecting cannot block the child on a full pipe, as the drains read all along.
// An exit with 3 gives status 3 and signal 0; death by SIGKILL (9) gives status 137 and signal 9.
ProgramRun Program::finish() {
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    const int signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + signal;
    return {status, received(STDOUT_FILENO, streams_.out), received(STDERR_FILENO, streams_.err),
            terminal_ ? terminal_->finish() : "", signal};
}

void Program::type(const std::string& keys) {
    if (!terminal_) throw Error("the program has no terminal to type on");
    if (::write(terminal_->fd(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw Error("typing on the terminal failed");
}

bool Program::wait_for_terminal(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    if (!terminal_) throw Error("the program has no terminal to watch");
    return terminal_->wait_until(done, limit);
}

// Records what the child will do to `fd`; nothing is done to it until posix_spawn. The descriptors
// named here must therefore stay open until then, which is what `pipes_` is for.
void Program::set_up(posix_spawn_file_actions_t& actions, int fd, Stream stream) {
    switch (stream) {
    case Stream::Captured:
        posix_spawn_file_actions_addopen(&actions, fd, files_.path(fd == STDERR_FILENO ? "err" : "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    // With the reading end closed before the spawn, even the child's first write finds no reader.
    case Stream::ReaderGone: {
        int ends[2];
        if (::pipe(ends) != 0) throw Error("pipe failed");
        ::close(ends[0]);
        pipes_.emplace_back(ends[1]);
        posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        break;
    }
    case Stream::Closed: posix_spawn_file_actions_addclose(&actions, fd); break;
    case Stream::DiskFull: posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0); break;
    case Stream::Null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0); break;
    // Close-on-exec keeps both original ends out of the child; the copy made by dup2 loses the
    // flag and stays. The Drain owns the reading end.
    case Stream::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw Error("pipe failed");
        drains_[fd] = std::make_unique<Drain>(ends[0]);
        pipes_.emplace_back(ends[1]);
        posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        break;
    }
    case Stream::Terminal:
        if (!terminal_) open_terminal();
        posix_spawn_file_actions_adddup2(&actions, terminal_slave_, fd);
        break;
    }
}

// Raw, so that the bytes read are the bytes written: no newline becomes CR LF.
void Program::open_terminal() {
    int master = -1;
    if (::openpty(&master, &terminal_slave_, nullptr, nullptr, nullptr) != 0) throw Error("openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_slave_, F_SETFD, FD_CLOEXEC);
    // Held until the spawn, because the master reports EIO, and its Drain stops, once no one has
    // the slave open.
    pipes_.emplace_back(terminal_slave_);
    termios settings{};
    ::tcgetattr(terminal_slave_, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal_slave_, TCSANOW, &settings);
    terminal_ = std::make_unique<Drain>(master);
}

// Called once the child is reaped, so a captured file is complete. Terminal output is not split by
// descriptor and goes into ProgramRun::terminal instead, leaving this empty.
std::string Program::received(int fd, Stream stream) {
    if (stream == Stream::Captured) return read_text(files_.path(fd == STDERR_FILENO ? "err" : "out"));
    if (stream == Stream::Pipe) return drains_.at(fd)->finish();
    return {};
}

}  // namespace tamrixisp::testing
