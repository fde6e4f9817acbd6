// The shipped command-line program against tamrixisp_sim on a pseudo-terminal, which
// TAMRIXISP_PORTS names: output that cannot be written (a reader that went away, a closed
// descriptor, a full disk) must never stop a flash half-way, nor reach the serial line;
// the progress display appears on a terminal error stream and nowhere else.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "base/unique_fd.hpp"
#include "temp_files.hpp"

extern char** environ;

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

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
};

// Reads a descriptor to its end on a thread of its own, so that a program writing to a pipe
// or a terminal never waits for the test: a pipe ends when its last writer closes it, a
// pseudo-terminal's master side with EIO once no one holds the slave side.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), thread_([this] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
    }) {}
    ~Drain() {
        if (thread_.joinable()) thread_.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    std::string finish() {
        thread_.join();
        return text_;
    }

private:
    UniqueFd fd_;
    std::string text_;
    std::thread thread_;
};

// Runs build/bin/tamrixisp to its end with TAMRIXISP_PORTS set to `ports`.
class Program {
public:
    ProgramRun run(const std::vector<std::string>& args, const std::string& ports, Streams streams) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        set_up(actions, STDIN_FILENO, streams.in);
        set_up(actions, STDOUT_FILENO, streams.out);
        set_up(actions, STDERR_FILENO, streams.err);

        std::vector<std::string> argv_text{TAMRIXISP_CLI_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text{"TAMRIXISP_PORTS=" + ports};
        if (streams.term != nullptr) env_text.push_back("TERM=" + std::string(streams.term));
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view entry_text(*entry);
            if (!entry_text.starts_with("TAMRIXISP_PORTS=") && !(streams.term && entry_text.starts_with("TERM=")))
                env_text.emplace_back(*entry);
        }

        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, TAMRIXISP_CLI_PATH, &actions, nullptr, pointers(argv_text).data(),
                                     pointers(env_text).data());
        posix_spawn_file_actions_destroy(&actions);
        pipes_.clear();  // the program holds its ends now
        if (rc != 0) throw std::runtime_error("cannot start " + std::string(TAMRIXISP_CLI_PATH));
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
        const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        return {status, received(STDOUT_FILENO, streams.out), received(STDERR_FILENO, streams.err),
                terminal_ ? terminal_->finish() : ""};
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    void set_up(posix_spawn_file_actions_t& actions, int fd, Stream stream) {
        switch (stream) {
        case Stream::Captured:
            posix_spawn_file_actions_addopen(&actions, fd, files_.path(fd == STDERR_FILENO ? "err" : "out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Stream::ReaderGone: {
            int ends[2];
            if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
            ::close(ends[0]);
            pipes_.emplace_back(ends[1]);
            posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
            break;
        }
        case Stream::Closed: posix_spawn_file_actions_addclose(&actions, fd); break;
        case Stream::DiskFull: posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0); break;
        case Stream::Null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0); break;
        case Stream::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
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
    void open_terminal() {
        int master = -1;
        if (::openpty(&master, &terminal_slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal_slave_, F_SETFD, FD_CLOEXEC);
        pipes_.emplace_back(terminal_slave_);
        termios settings{};
        ::tcgetattr(terminal_slave_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(terminal_slave_, TCSANOW, &settings);
        terminal_ = std::make_unique<Drain>(master);
    }

    std::string received(int fd, Stream stream) {
        if (stream == Stream::Captured) return files_.read(fd == STDERR_FILENO ? "err" : "out");
        if (stream == Stream::Pipe) return drains_.at(fd)->finish();
        return {};
    }

    TempDir files_;
    std::vector<UniqueFd> pipes_;  // the program's ends, closed once it has them
    std::map<int, std::unique_ptr<Drain>> drains_;
    std::unique_ptr<Drain> terminal_;
    int terminal_slave_ = -1;
};

struct Unwritable {
    const char* name;
    Streams streams;
    std::vector<std::string> args;  // "@" stands for the firmware file of the same name
    int status;
    bool starts;  // the run ends by starting the firmware
    bool locks;
};

void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

// The arguments with each "@name" replaced by the path of that file in `files`.
std::vector<std::string> with_files(const std::vector<std::string>& args, const TempDir& files) {
    std::vector<std::string> expanded;
    for (const auto& arg : args) expanded.push_back(arg[0] == '@' ? files.path(arg.substr(1)) : arg);
    return expanded;
}

class UnwritableOutput : public ::testing::TestWithParam<Unwritable> {
protected:
    UnwritableOutput() {
        files_.write("app.bin", pattern(3000));
        files_.write("app.hex", hex_text({{ST_FLASH_ADDR, pattern(3000)}}));
    }
    std::vector<std::string> args() const { return with_files(GetParam().args, files_); }
    TempDir files_;
};

TEST_P(UnwritableOutput, TheRunGoesToItsEndAndOnlyTheProtocolCrossesTheLine) {
    const auto& c = GetParam();
    // The same run in-process, with its output captured, is what the chip must see.
    SimBench reference;
    const auto expected = run_flasher(args(), reference.ports, reference.clock);
    ASSERT_EQ(expected.status, c.status) << expected.err;

    SimProcess sim;
    Program program;
    const auto r = program.run(args(), sim.path(), c.streams);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), c.starts ? "0x08000000" : "");
    EXPECT_EQ(report.at("locked"), c.locks ? "1" : "0");
    EXPECT_EQ(report.at("host_bytes"), std::to_string(reference.chip.host_bytes().size()));
    if (c.status == 0) {
        const auto flash = sim.flash(), data = pattern(3000);
        ASSERT_GE(flash.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    }
}

constexpr Streams READER_GONE{Stream::Null, Stream::ReaderGone, Stream::Captured};
constexpr Streams OUT_CLOSED{Stream::Null, Stream::Closed, Stream::Captured};
constexpr Streams DISK_FULL{Stream::Null, Stream::DiskFull, Stream::DiskFull};
constexpr Streams ALL_CLOSED{Stream::Closed, Stream::Closed, Stream::Closed};

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableOutput,
    ::testing::Values(Unwritable{"reader_gone", READER_GONE, {"-f", "@app.bin"}, 0, true, false},
                      Unwritable{"output_closed", OUT_CLOSED, {"-x", "@app.hex", "-l"}, 0, false, true},
                      Unwritable{"disk_full", DISK_FULL, {"-f", "@app.bin"}, 0, true, false},
                      Unwritable{"all_closed", ALL_CLOSED, {"-u", "-f", "@app.bin"}, 0, true, false},
                      Unwritable{"all_closed_error", ALL_CLOSED, {"-f", "@missing.bin"}, 1, false, false}),
    [](const auto& info) { return info.param.name; });

struct ShownRun {
    const char* name;
    Streams streams;
    std::vector<std::string> args;  // "@" stands for the firmware file of the same name
    std::vector<std::string> draws;  // texts the display must show, in this order
    bool moves;                      // the write is redrawn with its rate and time left, on a paced line
};

void PrintTo(const ShownRun& c, std::ostream* os) { *os << c.name; }

// The sequences the display is made of: a draw is a carriage return, its text and
// clear-to-end-of-line; an erase is the two alone.
const std::regex DISPLAY("\r[^\r\n]*\033\\[K");
const std::string ERASE = "\r\033[K";

std::string without_display(const std::string& text) { return std::regex_replace(text, DISPLAY, ""); }

bool has_control_characters(const std::string& text) { return text.find_first_of("\r\033") != std::string::npos; }

std::string with_port(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ProgressOnTheProgram : public ::testing::TestWithParam<ShownRun> {
protected:
    ProgressOnTheProgram() { files_.write("app.bin", pattern(IMAGE)); }
    std::vector<std::string> args() const { return with_files(GetParam().args, files_); }
    static constexpr std::size_t IMAGE = 16 * 1024;
    TempDir files_;
};

TEST_P(ProgressOnTheProgram, AppearsOnATerminalErrorStreamAndNowhereElse) {
    const auto& c = GetParam();
    SimBench reference;
    const auto expected = run_flasher(args(), reference.ports, reference.clock);

    // Paced like the real line where the write is to be redrawn: it then takes 0.8 s.
    SimProcess sim(c.moves ? std::vector<std::string>{"--baud", "230400"} : std::vector<std::string>{});
    Program program;
    const auto r = program.run(args(), sim.path(), c.streams);
    EXPECT_EQ(r.status, expected.status) << r.err;
    const auto out = with_port(r.out, sim.path(), SIM_PORT), err = with_port(r.err, sim.path(), SIM_PORT);
    const auto terminal = with_port(r.terminal, sim.path(), SIM_PORT);

    // What does not go to the terminal is byte for byte what the run writes today.
    if (c.streams.out != Stream::Terminal) {
        EXPECT_EQ(out, expected.out);
    }
    if (c.streams.err != Stream::Terminal) {
        EXPECT_EQ(err, expected.err);
    }
    EXPECT_FALSE(has_control_characters(out + err)) << out << err;
    // The terminal shows the same lines, in their order, beneath them the display.
    const std::string on_terminal = (c.streams.out == Stream::Terminal ? expected.out : "") +
                                    (c.streams.err == Stream::Terminal ? expected.err : "");
    EXPECT_EQ(without_display(terminal), on_terminal);

    std::vector<std::string> draws;
    std::string last;
    for (std::sregex_iterator it(terminal.begin(), terminal.end(), DISPLAY), end; it != end; ++it) {
        const auto after = static_cast<std::size_t>(it->position() + it->length());
        // A draw is followed by its erase or the next draw, never by a line.
        if (it->str() != ERASE) {
            EXPECT_TRUE(after < terminal.size() && terminal[after] == '\r') << "drawn over: " << it->str();
            draws.push_back(it->str().substr(1, it->length() - 4));
        }
        last = it->str();
    }
    if (c.draws.empty()) {
        EXPECT_FALSE(has_control_characters(terminal)) << terminal;
        return;
    }
    EXPECT_EQ(last, ERASE) << "the display is left standing:\n" << terminal;
    auto seen = draws.begin();
    for (const auto& text : c.draws) {
        seen = std::find(seen, draws.end(), text);
        EXPECT_NE(seen, draws.end()) << "not drawn in its order: " << text << "\n" << terminal;
    }
    const std::regex moving(R"(write [1-9][0-9]* of 16384 bytes \([0-9]+%\), [0-9]+\.[0-9] KiB/s, [0-9]+:[0-9]{2} left)");
    EXPECT_EQ(std::ranges::any_of(draws, [&](const auto& d) { return std::regex_match(d, moving); }), c.moves)
        << terminal;
}

const std::string ERASE_NOTE = "waiting about 1 s for the erase ...";
const std::vector<std::string> FLASH_DRAWS{ERASE_NOTE, "write 0 of 16384 bytes (0%)", "verify 0 of 16384 bytes (0%)"};

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressOnTheProgram,
    ::testing::Values(
        ShownRun{"error_stream_a_terminal", {Stream::Null, Stream::Captured, Stream::Terminal, "xterm-256color"},
                 {"-f", "@app.bin"}, FLASH_DRAWS, true},
        ShownRun{"both_streams_one_terminal", {Stream::Null, Stream::Terminal, Stream::Terminal, "xterm"},
                 {"-f", "@app.bin"}, FLASH_DRAWS, true},
        ShownRun{"error_line_on_a_terminal", {Stream::Null, Stream::Terminal, Stream::Terminal, "xterm"},
                 {"-f", "@missing.bin"}, {ERASE_NOTE}, false},
        ShownRun{"dumb_terminal", {Stream::Null, Stream::Captured, Stream::Terminal, "dumb"}, {"-f", "@app.bin"}, {},
                 false},
        ShownRun{"pipes", {Stream::Null, Stream::Pipe, Stream::Pipe, "xterm-256color"}, {"-f", "@app.bin"}, {},
                 false}),
    [](const auto& info) { return info.param.name; });

TEST(PortsVariable, NamesThePortsToProbeInTheirOrderLinksIncluded) {
    SimProcess sim;
    TempDir files;
    const auto link = files.path("by-id-link");
    std::filesystem::create_symlink(sim.path(), link);
    Program program;
    const auto r = program.run({"-e"}, "/dev/tamrixisp-no-such-port::" + link + ":", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Connection established via " + link + ".\n"));
    EXPECT_THAT(r.out, EndsWith("SUCCESS: Chip is erased.\nDONE.\n"));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

// Flashers started together on a bench, each probing every board's port in the same order:
// each takes a board no other flasher holds and that no flasher has started yet, so every
// board is programmed exactly once and every flasher succeeds.
TEST(ManyBoards, FlashersStartedTogetherEachProgramADifferentBoard) {
    constexpr std::size_t BOARDS = 3;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::string ports;
    for (std::size_t i = 0; i < BOARDS; ++i) {
        sims.push_back(std::make_unique<SimProcess>());
        ports += (i ? ":" : "") + sims.back()->path();
    }
    TempDir files;
    const auto data = pattern(3000);
    const auto image = files.write("app.bin", data);

    std::vector<std::future<ProgramRun>> flashers;
    for (std::size_t i = 0; i < BOARDS; ++i)
        flashers.push_back(std::async(std::launch::async, [&] { return Program().run({"-f", image}, ports, {}); }));
    std::set<std::string> boards;
    for (auto& flasher : flashers) {
        const auto r = flasher.get();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string via = "SUCCESS: Connection established via ";
        const auto at = r.out.find(via);
        if (at != std::string::npos) boards.insert(r.out.substr(at + via.size(), r.out.find(".\n", at) - at - via.size()));
    }
    EXPECT_EQ(boards.size(), BOARDS);
    for (auto& sim : sims) {
        const auto report = sim->stop();
        EXPECT_EQ(report.at("gos"), "0x08000000") << sim->path();
        EXPECT_EQ(report.at("write_blocks"), "12") << sim->path();  // 3000 bytes in blocks of 256, once
        const auto flash = sim->flash();
        ASSERT_GE(flash.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin())) << sim->path();
    }
}

}  // namespace
}  // namespace tamrixisp::testing
