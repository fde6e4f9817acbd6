// The shipped command-line program against tamrixisp_sim on a pseudo-terminal, which
// TAMRIXISP_PORTS names: output that cannot be written (a reader that went away, a closed
// descriptor, a full disk) must never stop a flash half-way, nor reach the serial line;
// the progress display appears on a terminal error stream and nowhere else.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "flasher_run.hpp"
#include "left_line.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// An image that the chip refuses at its first block, after the erase: a run that fails
// while it holds the port (a file that cannot be read fails before any port is opened).
std::string write_outside_flash(const TempDir& files) {
    return files.write("outside.hex", hex_text({{0x09000000u, pattern(16)}}));
}

// A table of runs whose arguments name app.bin or app.hex, the same 3000 bytes each, or
// outside.hex.
template <class Case>
class RunsOfAnImage : public ::testing::TestWithParam<Case> {
protected:
    RunsOfAnImage() {
        files_.write("app.bin", pattern(3000));
        files_.write("app.hex", hex_text({{ST_FLASH_ADDR, pattern(3000)}}));
        write_outside_flash(files_);
    }
    std::vector<std::string> args() const { return with_files(this->GetParam().args, files_); }
    TempDir files_;
};

class UnwritableOutput : public RunsOfAnImage<Unwritable> {};

TEST_P(UnwritableOutput, TheRunGoesToItsEndAndOnlyTheProtocolCrossesTheLine) {
    const auto& c = GetParam();
    // The same run in-process, with its output captured, is what the chip must see.
    SimBench reference;
    const auto expected = run_flasher(args(), reference.ports, reference.clock);
    ASSERT_EQ(expected.status, c.status) << expected.err;

    SimProcess sim;
    Program program(TAMRIXISP_CLI_PATH);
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
                      Unwritable{"all_closed_error", ALL_CLOSED, {"-x", "@outside.hex"}, 1, false, false}),
    [](const auto& info) { return info.param.name; });

struct ShownRun {
    const char* name;
    Streams streams;
    std::vector<std::string> args;  // "@" stands for the firmware file of the same name
    std::vector<std::string> draws;  // texts the display must show, in this order
    bool moves;                      // the write is redrawn with its rate and time left, on a paced line
};

void PrintTo(const ShownRun& c, std::ostream* os) { *os << c.name; }

bool has_control_characters(const std::string& text) { return text.find_first_of("\r\033") != std::string::npos; }

std::string with_port(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ProgressOnTheProgram : public ::testing::TestWithParam<ShownRun> {
protected:
    ProgressOnTheProgram() {
        files_.write("app.bin", pattern(IMAGE));
        write_outside_flash(files_);
    }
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
    Program program(TAMRIXISP_CLI_PATH);
    const auto r = program.run(args(), sim.path(), c.streams);
    EXPECT_EQ(r.status, expected.status) << r.err;
    const auto out = with_port(r.out, sim.path(), SIM_PORT), err = with_port(r.err, sim.path(), SIM_PORT);
    const auto terminal = with_port(r.terminal, sim.path(), SIM_PORT);

    // What does not go to the terminal (or /dev/null) is byte for byte what the run writes today.
    if (c.streams.out != Stream::Terminal && c.streams.out != Stream::Null) {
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
            draws.push_back(it->str().substr(1, it->length() - 5));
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
                 {"-x", "@outside.hex"}, {ERASE_NOTE}, false},
        ShownRun{"dumb_terminal", {Stream::Null, Stream::Captured, Stream::Terminal, "dumb"}, {"-f", "@app.bin"}, {},
                 false},
        ShownRun{"pipes", {Stream::Null, Stream::Pipe, Stream::Pipe, "xterm-256color"}, {"-f", "@app.bin"}, {},
                 false},
        // Through a pipe (| cat, | tee log) the status lines reach the terminal after the
        // display that followed them; to /dev/null or a file they never reach it.
        ShownRun{"output_a_pipe", {Stream::Null, Stream::Pipe, Stream::Terminal, "xterm"}, {"-f", "@app.bin"}, {},
                 false},
        ShownRun{"output_to_dev_null", {Stream::Null, Stream::Null, Stream::Terminal, "xterm"}, {"-f", "@app.bin"},
                 FLASH_DRAWS, true}),
    [](const auto& info) { return info.param.name; });

// A program started with descriptor 0, 1 or 2 closed (2>&-, as some service managers and
// scripts start one) would be given that number for the next file it opens: were that the
// serial port, the lines meant for that stream would go down the line to the chip.
struct ClosedAtStart {
    const char* name;
    int closed;                     // the descriptor closed at start
    std::vector<std::string> args;  // "@" stands for the firmware file of the same name
};

void PrintTo(const ClosedAtStart& c, std::ostream* os) { *os << c.name; }

// The descriptors of a running process and what each names, read from /proc/PID/fd again
// and again until the process has ended: it keeps its entry, with no descriptor left, until
// it is waited for.
using Descriptors = std::map<int, std::string>;
std::vector<Descriptors> descriptors_of(pid_t pid) {
    std::vector<Descriptors> snapshots;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool running = true; running && std::chrono::steady_clock::now() < give_up;) {
        Descriptors now;
        std::error_code error;
        for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
            std::error_code unreadable;  // closed since it was listed
            const auto target = std::filesystem::read_symlink(it->path(), unreadable);
            if (!unreadable) now[std::stoi(it->path().filename().string())] = target.string();
        }
        running = !now.empty();
        snapshots.push_back(std::move(now));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return snapshots;
}

class StandardDescriptorClosed : public RunsOfAnImage<ClosedAtStart> {};

TEST_P(StandardDescriptorClosed, ThePortNeverTakesItAndOnlyTheProtocolCrossesTheLine) {
    const auto& c = GetParam();
    SimBench reference;
    const auto expected = run_flasher(args(), reference.ports, reference.clock);

    SimProcess sim;
    Streams streams{Stream::Null, Stream::Captured, Stream::Captured};
    (c.closed == STDIN_FILENO ? streams.in : c.closed == STDOUT_FILENO ? streams.out : streams.err) = Stream::Closed;
    Program program(TAMRIXISP_CLI_PATH);
    const pid_t pid = program.start(args(), sim.path(), streams);
    // The erase holds the port for a second at least, which the polling cannot miss.
    const auto snapshots = descriptors_of(pid);
    const auto r = program.finish();
    EXPECT_EQ(r.status, expected.status) << r.err;
    // While the port is held, it is above 2, and the closed descriptor is held by /dev/null:
    // nothing else the program opens for itself (its lock file, the event loop's descriptors)
    // has taken it, or the lines for that stream would be written there.
    std::set<int> port_on;
    std::set<std::string> closed_one_held_by;
    for (const auto& descriptors : snapshots) {
        const auto port = std::ranges::find_if(descriptors, [&](const auto& fd) { return fd.second == sim.path(); });
        if (port == descriptors.end()) continue;
        port_on.insert(port->first);
        closed_one_held_by.insert(descriptors.contains(c.closed) ? descriptors.at(c.closed) : "nothing");
    }
    ASSERT_FALSE(port_on.empty()) << "the port was never seen held";
    EXPECT_GT(*port_on.begin(), STDERR_FILENO) << "the port took a standard descriptor";
    EXPECT_EQ(closed_one_held_by, std::set<std::string>{"/dev/null"});

    // The streams left open carry the lines of the same run in-process, and the chip
    // received the bytes it receives in-process: no line went down the line.
    if (streams.out == Stream::Captured) {
        EXPECT_EQ(with_port(r.out, sim.path(), SIM_PORT), expected.out);
    }
    if (streams.err == Stream::Captured) {
        EXPECT_EQ(with_port(r.err, sim.path(), SIM_PORT), expected.err);
    }
    const auto report = sim.stop();
    EXPECT_EQ(report.at("host_bytes"), std::to_string(reference.chip.host_bytes().size()));
    EXPECT_EQ(report.at("gos"), expected.status == 0 ? "0x08000000" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandardDescriptorClosed,
    ::testing::Values(ClosedAtStart{"input_closed", STDIN_FILENO, {"-f", "@app.bin"}},
                      ClosedAtStart{"input_closed_error", STDIN_FILENO, {"-x", "@outside.hex"}},
                      ClosedAtStart{"output_closed", STDOUT_FILENO, {"-f", "@app.bin"}},
                      ClosedAtStart{"output_closed_error", STDOUT_FILENO, {"-x", "@outside.hex"}},
                      ClosedAtStart{"error_closed", STDERR_FILENO, {"-f", "@app.bin"}},
                      ClosedAtStart{"error_closed_error", STDERR_FILENO, {"-x", "@outside.hex"}}),
    [](const auto& info) { return info.param.name; });

TEST(PortsVariable, NamesThePortsToProbeInTheirOrderLinksIncluded) {
    SimProcess sim;
    TempDir files;
    const auto link = files.path("by-id-link");
    std::filesystem::create_symlink(sim.path(), link);
    Program program(TAMRIXISP_CLI_PATH);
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
        flashers.push_back(std::async(std::launch::async, [&] { return Program(TAMRIXISP_CLI_PATH).run({"-f", image}, ports, {}); }));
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

// A line left the way a run of ours leaves it when it cannot give the line its settings back
// (left_line.hpp): killed, or preset to that state.
struct LeftLine {
    const char* name;
    std::vector<std::string> sim_args;
    void (*leave)(int line, const std::string& port);
};

void PrintTo(const LeftLine& c, std::ostream* os) { *os << c.name; }

// The shipped program, killed (SIGKILL) while it waits for the answer to its first sync, which
// the chip leaves unanswered: its settings and its read wake-up are on the line then.
void kill_a_run_waiting_for_the_sync(int line, const std::string& port) {
    std::string program = TAMRIXISP_CLI_PATH, erase = "-e", ports = "TAMRIXISP_PORTS=" + port;
    char* argv[] = {program.data(), erase.data(), nullptr};
    char* envp[] = {ports.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    termios now{};
    const auto waiting = [&] {
        return ::tcgetattr(line, &now) == 0 && ::cfgetospeed(&now) == B230400 && now.c_cc[VMIN] == 1;
    };
    // The program's start is allowed a minute (a busy machine, the sanitizers); the sync's
    // one-second time-out then leaves far more than the test's poll needs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting() && std::chrono::steady_clock::now() < give_up) ::usleep(1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(waiting()) << "the run was killed before it waited for the chip";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    // Root gets through the driver's exclusive mode, so as root the next run alone would not
    // show a line left so: every later open but root's would find the port busy.
    int exclusive = -1;
    ASSERT_EQ(::ioctl(line, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the killed run left the line in exclusive mode";
}

void preset_as_a_killed_run(int line, const std::string&) {
    const termios settings = left_by_a_killed_run(B230400);
    ASSERT_EQ(::tcsetattr(line, TCSANOW, &settings), 0);
}

class LeftBehind : public ::testing::TestWithParam<LeftLine> {};

TEST_P(LeftBehind, TheNextRunOnThatPortFlashesAndGivesTheLineBackAsItFoundIt) {
    SimProcess sim(GetParam().sim_args);
    UniqueFd line(::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(line);
    GetParam().leave(line.get(), sim.path());
    if (::testing::Test::HasFatalFailure()) return;
    termios left{};
    ::tcgetattr(line.get(), &left);

    TempDir files;
    const auto data = pattern(600);
    const auto r = Program(TAMRIXISP_CLI_PATH).run({"-f", files.write("app.bin", data)}, sim.path(), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, EndsWith("SUCCESS: 600 bytes written and verified.\nDONE.\n"));
    expect_flashed_and_line_given_back(line.get(), left, sim, data);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeftBehind,
                         ::testing::Values(
                             // The killed run's sync goes unanswered; the chip still waits for one.
                             LeftLine{"killed_run", {"--fault", "Sync:Silence:0"}, kill_a_run_waiting_for_the_sync},
                             LeftLine{"preset", {}, preset_as_a_killed_run}),
                         [](const auto& info) { return info.param.name; });

// -l alone on a locked chip, over the line: the option bytes are asked for twice and the chip
// is left locked, with its firmware, and not started.
TEST(LockAlone, ALockedChipIsLeftAsItIsOverTheLine) {
    SimBench reference(locked_chip());
    ASSERT_EQ(run_flasher({"-l"}, reference.ports, reference.clock).status, 0);
    ASSERT_EQ(reference.chip.count(Step::UnlockCmd), 0);

    SimProcess sim({"--locked"});
    const auto r = Program(TAMRIXISP_CLI_PATH).run({"-l"}, sim.path(), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Connecting to MCU via USB-to-serial converter ...\n"
                     "SUCCESS: Connection established via " + sim.path() + ".\n"
                     "Getting chip info ...\n"
                     "SUCCESS: Found TAMRIX with bootloader v3.1.\n"
                     "INFO: Chip is already locked; left as it is.\n"
                     "DONE.\n");
    EXPECT_EQ(r.err, "");
    const auto report = sim.stop();
    EXPECT_EQ(report.at("locked"), "1");
    EXPECT_EQ(report.at("gos"), "");
    EXPECT_EQ(report.at("frames_whole"), "1");
    EXPECT_EQ(report.at("host_bytes"), std::to_string(reference.chip.host_bytes().size()));
}

// HEX text given to -f is written as the raw bytes it is, after the note that names -x.
TEST(HexGivenToFlash, IsWrittenRawAfterItsNoteOverTheLine) {
    TempDir files;
    const auto text = hex_text({{ST_FLASH_ADDR, pattern(40)}});
    const auto path = files.write("app.hex", text);
    SimProcess sim;
    const auto r = Program(TAMRIXISP_CLI_PATH).run({"-f", path}, sim.path(), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("INFO: " + path + " looks like Intel HEX; -x flashes it as HEX.\n"
                                  "Connecting to MCU via USB-to-serial converter ...\n"));
    EXPECT_THAT(r.out, EndsWith("SUCCESS: " + std::to_string(text.size()) + " bytes written and verified.\nDONE.\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), flash.begin()));
}

}  // namespace
}  // namespace tamrixisp::testing
