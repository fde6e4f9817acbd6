// The shipped command-line program in tmux as the terminal: in a narrow terminal its
// progress display must never wrap, also when the terminal is resized under it, and with
// standard output piped to another program it is not drawn, so that in each case the
// screen shows exactly the status lines when the run ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "shell_run.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

// Runs a shell command; returns its standard output, and fails the test on a non-zero status.
std::string output_of(const std::string& command) {
    const auto run = run_shell(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    return run.output;
}

// A tmux server of its own (its socket in a temporary directory, no configuration file),
// holding one detached session whose one pane runs a command.
class Tmux {
public:
    Tmux(const TempDir& dir, std::size_t columns, const std::string& command)
        : tmux_("tmux -f /dev/null -S " + shell_quoted(dir.path("tmux.socket"))) {
        output_of(tmux_ + " new-session -d -s run -x " + std::to_string(columns) + " -y 60 " + shell_quoted(command));
    }
    ~Tmux() {
        // A server already gone is what the kill is for: its status tells nothing.
        [[maybe_unused]] const int status = std::system((tmux_ + " kill-server 2>/dev/null").c_str());
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    void resize(std::size_t columns) { output_of(tmux_ + " resize-window -t run -x " + std::to_string(columns)); }
    // The rows on the screen now, as they stand.
    std::vector<std::string> rows() const { return lines_of(output_of(tmux_ + " capture-pane -p -t run")); }
    // Everything the pane holds, scrolled off or not, with the rows that the terminal wrapped
    // joined again into the lines they were written as.
    std::vector<std::string> lines() const { return lines_of(output_of(tmux_ + " capture-pane -p -J -S - -t run")); }

private:
    // Without the blank rows after the last text, and without trailing spaces, which -J keeps.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    std::string tmux_;
};

// Polls until `seen` holds for the pane's screen; false after `seconds`.
bool wait_for(const Tmux& tmux, const std::function<bool(const std::vector<std::string>&)>& seen, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (seen(tmux.rows())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::function<bool(const std::vector<std::string>&)> has_row(const std::regex& row) {
    return [row](const std::vector<std::string>& rows) {
        return std::ranges::any_of(rows, [&](const std::string& r) { return std::regex_match(r, row); });
    };
}

// The rows as one text, a newline after each.
std::string text_of(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    return text;
}

// The lines of an in-process run, with the simulated chip's port as the program names it.
std::string with_port(std::string lines, const std::string& port) {
    for (auto at = lines.find(SIM_PORT); at != std::string::npos; at = lines.find(SIM_PORT))
        lines.replace(at, std::string(SIM_PORT).size(), port);
    return lines;
}

std::string read_file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shipped program flashing `size` bytes into a simulated chip paced like the real line,
// in a tmux pane `columns` wide, its command line ending in `tail` (such as a pipe); and the
// lines that the same run prints in-process.
class PaneRun {
public:
    PaneRun(std::size_t size, std::size_t columns, const std::string& tail)
        : image_(files_.write("app.bin", pattern(size))),
          expected_(run_flasher({"-f", image_}, reference_.ports, reference_.clock)),
          sim_({"--baud", "230400"}),
          tmux_(files_, columns,
                "cd " + shell_quoted(files_.path("")) + " && env TAMRIXISP_PORTS=" + shell_quoted(sim_.path()) + " " +
                    shell_quoted(TAMRIXISP_CLI_PATH) + " -f " + shell_quoted(image_) + tail + "; echo $? >" +
                    shell_quoted(files_.path("status")) + "; exec sleep 600") {}

    Tmux& tmux() { return tmux_; }
    SimProcess& sim() { return sim_; }
    const TempDir& files() const { return files_; }
    // The status lines of the run, with the simulated chip's port; empty when it failed.
    std::string expected_lines() const { return expected_.status == 0 ? with_port(expected_.out, sim_.path()) : ""; }
    // The program's exit status as the pane's shell saw it ("0\n"), once the run has ended;
    // empty when it did not end within `seconds`.
    std::string status(double seconds) const {
        const auto status_file = files_.path("status");
        wait_for(tmux_, [&](const auto&) { return !read_file_text(status_file).empty(); }, seconds);
        return read_file_text(status_file);
    }

private:
    TempDir files_;
    std::string image_;
    SimBench reference_;
    FlasherRun expected_;
    SimProcess sim_;
    Tmux tmux_;
};

TEST(NarrowTerminal, ARunInFortyColumnsResizedTwiceEndsWithExactlyTheStatusLines) {
    ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0)
        << "tmux is not installed (scripts/install-deps.sh installs it)";
    // 64 KiB, so that the write and the verify take seconds each.
    PaneRun run(64 * 1024, 40, "");
    auto& tmux = run.tmux();

    // In 40 columns the write is shown without its rate and time left, which would wrap it.
    ASSERT_TRUE(wait_for(tmux, has_row(std::regex(R"(write [1-9]\d* of 65536 bytes \(\d+%\))")), 30))
        << ::testing::PrintToString(tmux.rows());
    // Narrowed under the standing line, which the terminal rewraps into two rows.
    tmux.resize(24);
    ASSERT_TRUE(wait_for(tmux, has_row(std::regex(R"(write \d+%)")), 10)) << ::testing::PrintToString(tmux.rows());
    // Widened during the verify: the whole line fits again.
    ASSERT_TRUE(wait_for(tmux, has_row(std::regex(R"(verify \d+%)")), 30)) << ::testing::PrintToString(tmux.rows());
    tmux.resize(100);
    ASSERT_TRUE(wait_for(tmux, has_row(std::regex(R"(verify [1-9]\d* of 65536 bytes \(\d+%\), .* left)")), 10))
        << ::testing::PrintToString(tmux.rows());

    EXPECT_EQ(run.status(30), "0\n");
    EXPECT_EQ(text_of(tmux.lines()), run.expected_lines());
    EXPECT_EQ(run.sim().stop().at("gos"), "0x08000000");
}

// `tamrixisp -f app.bin | cat` once left pieces of the display on the screen
// ("SUCCESS: Chip is erased.0%)"): the status lines came through the pipe after it.
class PipedOutput : public ::testing::TestWithParam<const char*> {};

TEST_P(PipedOutput, LeavesExactlyTheStatusLinesOnTheScreen) {
    ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0)
        << "tmux is not installed (scripts/install-deps.sh installs it)";
    // 16 KiB: the write and the verify take some 0.8 s each.
    PaneRun run(16 * 1024, 100, std::string(" | ") + GetParam());
    EXPECT_EQ(run.status(60), "0\n");
    const auto lines = run.expected_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(run.tmux().lines()), lines);
    if (std::string(GetParam()).starts_with("tee")) {
        EXPECT_EQ(read_file_text(run.files().path("log")), lines);
    }
    EXPECT_EQ(run.sim().stop().at("gos"), "0x08000000");
}

INSTANTIATE_TEST_SUITE_P(Readers, PipedOutput, ::testing::Values("cat", "tee log"),
                         [](const auto& info) { return std::string(info.param).substr(0, 3); });

}  // namespace
}  // namespace tamrixisp::testing
