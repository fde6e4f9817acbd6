// The shipped command-line program against tamrixisp_sim on a pseudo-terminal, which
// TAMRIXISP_PORTS names: output that cannot be written (a reader that went away, a closed
// descriptor, a full disk) must never stop a flash half-way, nor reach the serial line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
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
};

struct Streams {
    Stream in = Stream::Null;
    Stream out = Stream::Captured;
    Stream err = Stream::Captured;
};

struct ProgramRun {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
        for (char** entry = environ; *entry; ++entry)
            if (!std::string_view(*entry).starts_with("TAMRIXISP_PORTS=")) env_text.emplace_back(*entry);

        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, TAMRIXISP_CLI_PATH, &actions, nullptr, pointers(argv_text).data(),
                                     pointers(env_text).data());
        posix_spawn_file_actions_destroy(&actions);
        pipes_.clear();  // the program holds its ends now
        if (rc != 0) throw std::runtime_error("cannot start " + std::string(TAMRIXISP_CLI_PATH));
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
        const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        return {status, read_text(files_.path("out")), read_text(files_.path("err"))};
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
            pipes_.push_back(std::make_unique<Descriptor>(ends[1]));
            posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
            break;
        }
        case Stream::Closed: posix_spawn_file_actions_addclose(&actions, fd); break;
        case Stream::DiskFull: posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0); break;
        case Stream::Null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0); break;
        }
    }

    TempDir files_;
    std::vector<std::unique_ptr<Descriptor>> pipes_;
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

class UnwritableOutput : public ::testing::TestWithParam<Unwritable> {
protected:
    UnwritableOutput() {
        files_.write("app.bin", pattern(3000));
        files_.write("app.hex", hex_text({{ST_FLASH_ADDR, pattern(3000)}}));
    }
    std::vector<std::string> args() const {
        std::vector<std::string> expanded;
        for (const auto& arg : GetParam().args) expanded.push_back(arg[0] == '@' ? files_.path(arg.substr(1)) : arg);
        return expanded;
    }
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
