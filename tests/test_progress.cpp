// The command line's progress display: drawn on a terminal error stream beneath the status
// lines, erased before each of them and before the error line, redrawn at most ten times a
// second; on any other stream not a byte of it.

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>

#include "base/unique_fd.hpp"
#include "cli/flasher.hpp"
#include "cli/progress_display.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;

const std::string ERASE = "\r\033[J";
const std::string DRAW_END = "\033[J\r";  // clears what a longer text left and goes back
const std::string ERASE_NOTE = "waiting about 1 s for the erase ...";
const std::string UNLOCK_NOTE = "waiting for the unlock, which erases the flash ...";

// A stream buffer that keeps each flushed piece with the clock's time: every draw, erase
// and line is flushed on its own, so each piece is one of them.
class TimedCapture final : public std::stringbuf {
public:
    struct Piece {
        double at;
        std::string text;
    };
    explicit TimedCapture(Clock& clock) : clock_(clock) {}
    const std::vector<Piece>& pieces() const { return pieces_; }

protected:
    int sync() override {
        if (!str().empty()) pieces_.push_back({clock_.now(), str()});
        str({});
        return 0;
    }

private:
    Clock& clock_;
    std::vector<Piece> pieces_;
};

enum class Kind { Line, Draw, Erase };

struct Event {
    Kind kind;
    double at;
    std::string text;  // a line with its newline, or what a draw shows
};

// A draw is a carriage return, the text, clear-below and a carriage return again; an erase
// is the first two alone.
std::vector<Event> events_of(const TimedCapture& capture) {
    std::vector<Event> events;
    for (const auto& [at, text] : capture.pieces()) {
        if (text == ERASE)
            events.push_back({Kind::Erase, at, ""});
        else if (text.starts_with('\r') && text.ends_with(DRAW_END))
            events.push_back({Kind::Draw, at, text.substr(1, text.size() - 1 - DRAW_END.size())});
        else
            events.push_back({Kind::Line, at, text});
    }
    return events;
}

std::vector<std::string> texts(const std::vector<Event>& events, Kind kind) {
    std::vector<std::string> result;
    for (const auto& event : events)
        if (event.kind == kind) result.push_back(event.text);
    return result;
}

bool has_control_characters(const std::string& text) {
    return text.find_first_of("\r\033") != std::string::npos;
}

// A display on a virtual clock, writing to the same stream as the lines, as a terminal does,
// on a terminal of `columns` (0: one that tells no width), which a test may resize.
struct Display {
    explicit Display(bool enabled = true) : display(stream, clock, enabled, [this] { return columns; }) {}
    sim::VirtualClock clock;
    TimedCapture capture{clock};
    std::ostream stream{&capture};
    std::size_t columns = 0;
    ProgressDisplay display;
};

TEST(ProgressDisplay, RedrawsAtMostTenTimesASecond) {
    Display d;
    d.display.begin("write", 8192);
    for (int block = 0; block < 32; ++block) {
        d.clock.sleep(1.0 / 32);  // 8 KiB/s in blocks of 256 bytes
        d.display.advance(256);
    }
    d.display.end();
    const auto events = events_of(d.capture);
    // Four blocks make the first 0.1 s; each redraw then waits for four more.
    EXPECT_THAT(texts(events, Kind::Draw),
                ElementsAre("write 0 of 8192 bytes (0%)", "write 1024 of 8192 bytes (12%), 8.0 KiB/s, 0:01 left",
                            "write 2048 of 8192 bytes (25%), 8.0 KiB/s, 0:01 left",
                            "write 3072 of 8192 bytes (37%), 8.0 KiB/s, 0:01 left",
                            "write 4096 of 8192 bytes (50%), 8.0 KiB/s, 0:01 left",
                            "write 5120 of 8192 bytes (62%), 8.0 KiB/s, 0:01 left",
                            "write 6144 of 8192 bytes (75%), 8.0 KiB/s, 0:01 left",
                            "write 7168 of 8192 bytes (87%), 8.0 KiB/s, 0:01 left",
                            "write 8192 of 8192 bytes (100%), 8.0 KiB/s, 0:00 left"));
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_GE(events[i].at - events[i - 1].at, 0.1) << i;
    EXPECT_EQ(events.back().kind, Kind::Erase);
}

TEST(ProgressDisplay, RateAndTimeLeftInEveryRange) {
    struct Case {
        std::uint64_t total;
        double elapsed;
        std::size_t done;
        std::string shown;
    };
    for (const auto& c : std::vector<Case>{
             {65536, 2.0, 65536, "verify 65536 of 65536 bytes (100%), 32.0 KiB/s, 0:00 left"},
             {10000, 1.0, 1000, "verify 1000 of 10000 bytes (10%), 1.0 KiB/s, 0:09 left"},  // 0.977 KiB/s
             {6000, 1.0, 100, "verify 100 of 6000 bytes (1%), 0.1 KiB/s, 0:59 left"},
             {6050, 1.0, 100, "verify 100 of 6050 bytes (1%), 0.1 KiB/s, 1:00 left"},  // 59.5 s rounds up
             {1000000, 10.0, 1000, "verify 1000 of 1000000 bytes (0%), 0.1 KiB/s, 166:30 left"},
             {300000, 0.5, 61440, "verify 61440 of 300000 bytes (20%), 120.0 KiB/s, 0:02 left"},
             {4294967296, 1.0, 1048576, "verify 1048576 of 4294967296 bytes (0%), 1024.0 KiB/s, 68:15 left"}}) {
        Display d;
        d.display.begin("verify", c.total);
        d.clock.sleep(c.elapsed);
        d.display.advance(c.done);
        EXPECT_EQ(texts(events_of(d.capture), Kind::Draw).back(), c.shown);
    }
    Display empty;
    empty.display.begin("write", 0);
    EXPECT_THAT(texts(events_of(empty.capture), Kind::Draw), ElementsAre("write 0 of 0 bytes (100%)"));
}

// Half of 64 KiB in 2 s on a terminal of the given columns: the line and each shorter form.
std::string half_way_on(std::size_t columns) {
    Display d;
    d.columns = columns;
    d.display.begin("write", 65536);
    d.clock.sleep(2.0);
    d.display.advance(32768);
    return texts(events_of(d.capture), Kind::Draw).back();
}

std::string note_on(std::size_t columns, const std::string& note) {
    Display d;
    d.columns = columns;
    d.display.note(note);
    return texts(events_of(d.capture), Kind::Draw).back();
}

TEST(ProgressDisplay, ANarrowTerminalDropsTheLeastUsefulPartsFirst) {
    const std::string full = "write 32768 of 65536 bytes (50%), 16.0 KiB/s, 0:02 left";  // 55 characters
    const std::string no_time_left = "write 32768 of 65536 bytes (50%), 16.0 KiB/s";
    const std::string no_rate = "write 32768 of 65536 bytes (50%)";
    // The last column stays free, so a text of 55 needs 56 columns.
    for (const auto& [columns, shown] : std::vector<std::pair<std::size_t, std::string>>{
             {0, full}, {200, full}, {56, full}, {55, no_time_left}, {45, no_time_left}, {44, no_rate},
             {40, no_rate}, {33, no_rate}, {32, "write 50%"}, {10, "write 50%"}, {9, "50%"}, {4, "50%"},
             {3, ""}, {1, ""}})
        EXPECT_EQ(half_way_on(columns), shown) << columns << " columns";
}

TEST(ProgressDisplay, ANoteTooWideLosesItsLastWords) {
    for (const auto& [columns, note, shown] : std::vector<std::tuple<std::size_t, std::string, std::string>>{
             {0, UNLOCK_NOTE, UNLOCK_NOTE},
             {51, UNLOCK_NOTE, UNLOCK_NOTE},
             {50, UNLOCK_NOTE, "waiting for the unlock, which erases the ..."},
             {40, UNLOCK_NOTE, "waiting for the unlock, which ..."},
             {33, UNLOCK_NOTE, "waiting for the unlock ..."},  // and its comma
             {12, UNLOCK_NOTE, "waiting ..."},
             {11, UNLOCK_NOTE, ""},
             {36, ERASE_NOTE, ERASE_NOTE},
             {35, ERASE_NOTE, "waiting about 1 s for the ..."},
             {8, "no-spaces-at-all", ""}})
        EXPECT_EQ(note_on(columns, note), shown) << columns << " columns: " << note;
}

TEST(ProgressDisplay, NeverWiderThanTheTerminalLessOneColumn) {
    for (std::size_t columns = 1; columns <= 80; ++columns)
        for (const auto& text : {half_way_on(columns), note_on(columns, UNLOCK_NOTE), note_on(columns, ERASE_NOTE)})
            EXPECT_LT(text.size(), columns) << columns << " columns: " << text;
}

TEST(ProgressDisplay, EachDrawFollowsTheTerminalAsItIsResized) {
    Display d;
    d.columns = 80;
    d.display.begin("write", 65536);
    for (const std::size_t columns : {40, 12, 120, 0}) {
        d.clock.sleep(0.5);
        d.columns = columns;
        d.display.advance(8192);
    }
    d.columns = 30;
    d.display.print(d.stream, "a line\n");
    EXPECT_THAT(texts(events_of(d.capture), Kind::Draw),
                ElementsAre("write 0 of 65536 bytes (0%)", "write 8192 of 65536 bytes (12%)", "write 25%",
                            "write 24576 of 65536 bytes (37%), 16.0 KiB/s, 0:03 left",
                            "write 32768 of 65536 bytes (50%), 16.0 KiB/s, 0:02 left", "write 50%"));
}

TEST(ProgressDisplay, LinesComeBetweenAnEraseAndARedrawAndEndANote) {
    Display d;
    d.display.print(d.stream, "before\n");  // nothing drawn yet: nothing to erase
    d.display.begin("write", 600);
    d.display.print(d.stream, "during\n");
    d.display.end();
    d.display.end();  // erased already
    d.display.note(ERASE_NOTE);
    d.display.print(d.stream, "after the wait\n");
    d.display.print(d.stream, "next\n");
    const auto events = events_of(d.capture);
    std::vector<std::pair<Kind, std::string>> seen;
    for (const auto& event : events) seen.emplace_back(event.kind, event.text);
    const std::string phase = "write 0 of 600 bytes (0%)";
    EXPECT_THAT(seen, ElementsAre(std::pair{Kind::Line, "before\n"}, std::pair{Kind::Draw, phase},
                                  std::pair{Kind::Erase, ""}, std::pair{Kind::Line, "during\n"},
                                  std::pair{Kind::Draw, phase}, std::pair{Kind::Erase, ""},
                                  std::pair{Kind::Draw, ERASE_NOTE}, std::pair{Kind::Erase, ""},
                                  std::pair{Kind::Line, "after the wait\n"}, std::pair{Kind::Line, "next\n"}));
}

TEST(ProgressDisplay, OffItWritesTheLinesAlone) {
    Display d(false);
    d.display.begin("write", 600);
    d.clock.sleep(1);
    d.display.advance(256);
    d.display.print(d.stream, "line\n");
    d.display.note(ERASE_NOTE);
    d.display.end();
    EXPECT_THAT(events_of(d.capture), ::testing::SizeIs(1));
    EXPECT_THAT(texts(events_of(d.capture), Kind::Line), ElementsAre("line\n"));
}

TEST(ProgressDisplay, DrawnOnlyOnATerminalThatCanEraseALine) {
    const StreamEnd file{};  // a regular file or /dev/null, where standard output never shows
    const StreamEnd terminal{StreamEnd::Kind::Terminal, 0x8803};
    struct Case {
        StreamEnd error_stream;
        const char* term;
        bool draws;
    };
    for (const auto& c : std::vector<Case>{{terminal, "xterm-256color", true},
                                           {terminal, "linux", true},
                                           {terminal, "screen", true},
                                           {terminal, "dumb", false},
                                           {terminal, "", false},
                                           {terminal, nullptr, false},
                                           {file, "xterm-256color", false},
                                           {{StreamEnd::Kind::Pipe}, "xterm-256color", false},
                                           {file, nullptr, false}})
        EXPECT_EQ(draws_progress(c.error_stream, file, c.term), c.draws)
            << static_cast<int>(c.error_stream.kind) << " " << (c.term ? c.term : "(unset)");
}

// Standard output through a pipe reaches the terminal after the display written later, and
// on another terminal the display's erase before a status line does not clear its row.
TEST(ProgressDisplay, DrawnOnlyWhileStandardOutputIsThatTerminalOrNeverShowsOnOne) {
    const StreamEnd terminal{StreamEnd::Kind::Terminal, 0x8803};
    struct Case {
        const char* name;
        StreamEnd output;
        bool draws;
    };
    for (const auto& c : std::vector<Case>{{"the same terminal", terminal, true},
                                           {"a file or /dev/null", {}, true},
                                           {"another terminal", {StreamEnd::Kind::Terminal, 0x8804}, false},
                                           {"a pipe or a socket", {StreamEnd::Kind::Pipe}, false}})
        EXPECT_EQ(draws_progress(terminal, c.output, "xterm"), c.draws) << c.name;
}

TEST(ProgressDisplay, EachDescriptorIsToldByWhatItIsJoinedTo) {
    int master = -1, slave = -1, other_master = -1, other_slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::openpty(&other_master, &other_slave, nullptr, nullptr, nullptr), 0);
    const UniqueFd master_end(master), slave_end(slave), other_master_end(other_master), other_slave_end(other_slave);
    const UniqueFd slave_again(::open(::ttyname(slave), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave_again);
    const auto end = stream_end(slave);
    EXPECT_EQ(end.kind, StreamEnd::Kind::Terminal);
    EXPECT_EQ(stream_end(slave_again.get()).device, end.device) << "the same terminal, opened twice";
    EXPECT_NE(stream_end(other_slave).device, end.device);

    int ends[2], sockets[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const UniqueFd read_end(ends[0]), write_end(ends[1]), socket_end(sockets[0]), peer_end(sockets[1]);
    EXPECT_EQ(stream_end(write_end.get()).kind, StreamEnd::Kind::Pipe);
    EXPECT_EQ(stream_end(socket_end.get()).kind, StreamEnd::Kind::Pipe);

    TempDir files;
    const UniqueFd file(::open(files.write("log", Bytes{}).c_str(), O_WRONLY));
    const UniqueFd null(::open("/dev/null", O_WRONLY));
    EXPECT_EQ(stream_end(file.get()).kind, StreamEnd::Kind::Other);
    EXPECT_EQ(stream_end(null.get()).kind, StreamEnd::Kind::Other);
    EXPECT_EQ(stream_end(-1).kind, StreamEnd::Kind::Other);
}

TEST(ProgressDisplay, TheTerminalTellsItsColumnsAndAnythingElseNone) {
    for (const unsigned short columns : {37, 200, 0}) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
        const UniqueFd master_end(master), slave_end(slave);
        EXPECT_EQ(terminal_columns(slave), columns);  // 0: a pseudo-terminal never given a size
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd read_end(ends[0]), write_end(ends[1]);
    EXPECT_EQ(terminal_columns(ends[1]), 0u);
    EXPECT_EQ(terminal_columns(-1), 0u);
}

// One run of the flasher in-process, its standard output and error stream the same
// terminal, or the same file.
struct Screen {
    int status;
    std::vector<Event> events;
    std::string lines;  // the lines alone, as a log of the run shows them
};

Screen run_on_screen(const std::vector<std::string>& args, const ChipConfig& config, bool terminal) {
    SimBench bench(config);
    TimedCapture capture(bench.clock);
    std::ostream stream(&capture);
    const int status = _main(args, {bench.ports, bench.clock, stream, stream, terminal});
    Screen screen{status, events_of(capture), ""};
    for (const auto& line : texts(screen.events, Kind::Line)) screen.lines += line;
    return screen;
}

struct Phase {
    std::string name;
    std::uint64_t total;
    std::string after_line;  // the last line before its draws
};

struct TerminalCase {
    const char* name;
    bool locked;
    std::vector<Fault> faults;
    std::vector<std::string> args;  // "@" stands for the firmware file of the same name
    int status;
    std::string wait_line;  // the line after which the wait's note is drawn
    std::string note;
    std::vector<Phase> phases;
    std::size_t least_draws;  // 64 KiB take seconds at the line's speed: the display moves on
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class OnATerminal : public ::testing::TestWithParam<TerminalCase> {
protected:
    OnATerminal() {
        files_.write("app.bin", pattern(64 * 1024));
        files_.write("app.hex", hex_text({{ST_FLASH_ADDR, pattern(4096, 1)}, {ST_FLASH_ADDR + 0x8000, pattern(300, 2)}}));
    }
    std::vector<std::string> args() const {
        std::vector<std::string> expanded;
        for (const auto& arg : GetParam().args) expanded.push_back(arg[0] == '@' ? files_.path(arg.substr(1)) : arg);
        return expanded;
    }
    ChipConfig config() const {
        ChipConfig config = with_faults(GetParam().faults);
        config.locked = GetParam().locked;
        config.baud = ST_BAUD;  // the virtual clock moves as the blocks cross the line
        return config;
    }
    TempDir files_;
};

const std::regex PHASE_LINE(R"((write|verify) (\d+) of (\d+) bytes \((\d+)%\)(, \d+\.\d KiB/s, \d+:\d\d left)?)");

TEST_P(OnATerminal, TheDisplayLivesBeneathTheLinesAndLeavesThemAsTheyAre) {
    const auto& c = GetParam();
    const auto plain = run_on_screen(args(), config(), false);
    const auto shown = run_on_screen(args(), config(), true);
    EXPECT_EQ(plain.status, c.status) << plain.lines;
    EXPECT_EQ(shown.status, c.status) << shown.lines;

    // Off, nothing but the lines; on, the same lines byte for byte, and nothing in them.
    EXPECT_THAT(texts(plain.events, Kind::Draw), ::testing::IsEmpty());
    EXPECT_THAT(texts(plain.events, Kind::Erase), ::testing::IsEmpty());
    EXPECT_FALSE(has_control_characters(plain.lines)) << plain.lines;
    EXPECT_EQ(shown.lines, plain.lines);

    // Each draw is erased before the next line, the error line included, and the run ends
    // with the display erased.
    bool drawn = false;
    for (const auto& event : shown.events) {
        if (event.kind == Kind::Line) {
            EXPECT_FALSE(drawn) << "line drawn over: " << event.text;
        } else {
            drawn = event.kind == Kind::Draw;
        }
    }
    EXPECT_FALSE(drawn);

    // The wait's note follows its line at once.
    const auto& events = shown.events;
    const auto wait = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.text == c.wait_line; });
    ASSERT_NE(wait, events.end());
    ASSERT_NE(std::next(wait), events.end());
    EXPECT_EQ(std::next(wait)->kind, Kind::Draw);
    EXPECT_EQ(std::next(wait)->text, c.note);

    // The phases in their order, each beneath its own line, counting up to one total for
    // all the image's segments, from 0 on and redrawn at most ten times a second.
    std::vector<std::string> phases_seen;
    std::string last_line;
    double last_draw = 0;
    std::uint64_t last_done = 0;
    for (const auto& event : events) {
        if (event.kind == Kind::Line) last_line = event.text;
        std::smatch m;
        if (event.kind != Kind::Draw || !std::regex_match(event.text, m, PHASE_LINE)) continue;
        const auto done = std::stoull(m[2]), total = std::stoull(m[3]);
        const bool first = phases_seen.empty() || phases_seen.back() != m[1];
        if (first) {
            phases_seen.push_back(m[1]);
            ASSERT_LE(phases_seen.size(), c.phases.size());
            EXPECT_EQ(done, 0u);
        } else {
            EXPECT_GT(done, last_done);
            EXPECT_GE(event.at - last_draw, 0.1) << event.text;
        }
        const auto& phase = c.phases[phases_seen.size() - 1];
        EXPECT_EQ(total, phase.total) << event.text;
        EXPECT_EQ(std::stoull(m[4]), done * 100 / total) << event.text;
        EXPECT_THAT(last_line, ::testing::StartsWith(phase.after_line)) << event.text;
        last_draw = event.at;
        last_done = done;
    }
    std::vector<std::string> phases_expected;
    for (const auto& phase : c.phases) phases_expected.push_back(phase.name);
    EXPECT_EQ(phases_seen, phases_expected);
    EXPECT_GE(texts(events, Kind::Draw).size(), c.least_draws);
}

const std::string ERASE_LINE = "Performing chip erase ...\n";
const std::string UNLOCK_LINE = "Chip is locked, unlocking and erasing ...\n";
const std::uint64_t RAW = 64 * 1024, HEX = 4096 + 300;

INSTANTIATE_TEST_SUITE_P(
    Table, OnATerminal,
    ::testing::Values(
        TerminalCase{"raw", false, {}, {"-f", "@app.bin"}, 0, ERASE_LINE, ERASE_NOTE,
                     {{"write", RAW, "Flashing "}, {"verify", RAW, "Verifying ...\n"}}, 40},
        TerminalCase{"hex_locked_then_locked_again", true, {}, {"-x", "@app.hex", "-l"}, 0, UNLOCK_LINE, UNLOCK_NOTE,
                     {{"write", HEX, "Flashing "}, {"verify", HEX, "Verifying ...\n"}}, 4},
        TerminalCase{"refused_block", false, {{Step::WriteData, FaultKind::Nack, 100}}, {"-f", "@app.bin"}, 1,
                     ERASE_LINE, ERASE_NOTE, {{"write", RAW, "Flashing "}}, 10},
        TerminalCase{"bad_read_back", false, {{Step::ReadData, FaultKind::Corrupt, 200}}, {"-f", "@app.bin"}, 1,
                     ERASE_LINE, ERASE_NOTE, {{"write", RAW, "Flashing "}, {"verify", RAW, "Verifying ...\n"}}, 30},
        TerminalCase{"erase_fails", false, {{Step::EraseDone, FaultKind::Delay, 0, 2.0}}, {"-f", "@app.bin"}, 1,
                     ERASE_LINE, ERASE_NOTE, {}, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamrixisp::testing
