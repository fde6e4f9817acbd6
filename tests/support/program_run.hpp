#pragma once
// A shipped command-line program run as a child process, with each standard descriptor
// chosen by the test: a file, a pipe, a closed descriptor, /dev/full or a pseudo-terminal.

#include <sys/types.h>
#include <spawn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {

// What a standard descriptor of the program is at its start.
enum class Stream {
    Captured,    // a file the test reads afterwards
    ReaderGone,  // a pipe whose reading end is already closed: every write fails (EPIPE)
    Closed,      // no descriptor at all
    DiskFull,    // /dev/full: every write fails (ENOSPC)
    Null,        // /dev/null
    Pipe,        // a pipe the test reads as the program writes
    Terminal,    // a pseudo-terminal in raw mode, one for all the streams that name it
};

struct Streams {
    Stream in = Stream::Null;
    Stream out = Stream::Captured;
    Stream err = Stream::Captured;
    const char* term = nullptr;  // TERM for the program; nullptr leaves the test's own
};

struct ProgramRun {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
    std::string terminal;  // what the pseudo-terminal received
    int signal = 0;        // the signal that ended the program, 0 when it exited
};

// Reads a descriptor to its end on a thread of its own, so that a program writing to a pipe
// or a terminal never waits for the test: a pipe ends when its last writer closes it, a
// pseudo-terminal's master side with EIO once no one holds the slave side.
class Drain {
public:
    explicit Drain(int fd);
    ~Drain();
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    std::string finish();
    // Waits until what has arrived so far satisfies `done`, or `limit` has passed; false then.
    bool wait_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string text_;
    std::thread thread_;
};

// The sequences the progress display is made of: a draw is a carriage return, its text,
// clear-below and a carriage return again; an erase is the first two alone.
inline const std::regex DISPLAY("\r[^\r\n\033][^\r\n]*\033\\[J\r|\r\033\\[J");
inline const std::string ERASE = "\r\033[J";

inline std::string without_display(const std::string& text) { return std::regex_replace(text, DISPLAY, ""); }

// Runs `program` with TAMRIXISP_PORTS set to `ports`; one run per object.
class Program {
public:
    explicit Program(std::string program) : program_(std::move(program)) {}

    // Starts the program and returns its process ID. Throws Error when it cannot start.
    pid_t start(const std::vector<std::string>& args, const std::string& ports, Streams streams);
    // Waits for the started program to end.
    ProgramRun finish();
    // Keys typed on the pseudo-terminal (Stream::Terminal), as a user at the console types them.
    void type(const std::string& keys);
    // Waits until what the pseudo-terminal has received satisfies `done`, for up to `limit`.
    bool wait_for_terminal(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
    ProgramRun run(const std::vector<std::string>& args, const std::string& ports, Streams streams) {
        start(args, ports, streams);
        return finish();
    }

private:
    void set_up(posix_spawn_file_actions_t& actions, int fd, Stream stream);
    void open_terminal();
    std::string received(int fd, Stream stream);

    std::string program_;
    pid_t pid_ = -1;
    Streams streams_;
    TempDir files_;
    std::vector<UniqueFd> pipes_;  // the program's ends, closed once it has them
    std::map<int, std::unique_ptr<Drain>> drains_;
    std::unique_ptr<Drain> terminal_;
    int terminal_slave_ = -1;
};

}  // namespace tamrixisp::testing
