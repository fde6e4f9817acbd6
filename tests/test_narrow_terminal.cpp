// The shipped command-line program in a narrow terminal, with tmux as the terminal: its
// progress display must never wrap, also when the terminal is resized under it, so that the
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
    ~Tmux() { std::system((tmux_ + " kill-server 2>/dev/null").c_str()); }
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

std::string read_file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(NarrowTerminal, ARunInFortyColumnsResizedTwiceEndsWithExactlyTheStatusLines) {
    ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0)
        << "tmux is not installed (scripts/install-deps.sh installs it)";
    TempDir files;
    const auto image = files.write("app.bin", pattern(64 * 1024));
    SimBench reference;
    const auto expected = run_flasher({"-f", image}, reference.ports, reference.clock);
    ASSERT_EQ(expected.status, 0) << expected.err;

    // Paced like the real line, so that the write and the verify take seconds each.
    SimProcess sim({"--baud", "230400"});
    const auto status_file = files.path("status");
    const auto run = "env TAMRIXISP_PORTS=" + shell_quoted(sim.path()) + " " + shell_quoted(TAMRIXISP_CLI_PATH) +
                     " -f " + shell_quoted(image);
    Tmux tmux(files, 40, run + "; echo $? >" + shell_quoted(status_file) + "; exec sleep 600");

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

    ASSERT_TRUE(wait_for(tmux, [&](const auto&) { return !read_file_text(status_file).empty(); }, 30));
    EXPECT_EQ(read_file_text(status_file), "0\n");
    std::string shown;
    for (const auto& line : tmux.lines()) shown += line + "\n";
    std::string lines = expected.out;
    for (auto at = lines.find(SIM_PORT); at != std::string::npos; at = lines.find(SIM_PORT))
        lines.replace(at, std::string(SIM_PORT).size(), sim.path());
    EXPECT_EQ(shown, lines);
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

}  // namespace
}  // namespace tamrixisp::testing
