#pragma once
// A one-line display of a flash's progress, drawn in place on a terminal beneath the status
// lines, and erased before each of them so that the terminal shows the same lines as a log.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "bootloader/clock.hpp"

namespace tamrixisp {

// What a standard stream is joined to, as far as the display is concerned.
struct StreamEnd {
    enum class Kind {
        Terminal,
        Pipe,   // a pipe or a socket: its reader shows what it gets later, if at all
        Other,  // a file, /dev/null, another device
    };
    Kind kind = Kind::Other;
    unsigned long long device = 0;  // the terminal's device number; 0 for the others
};

// What descriptor `fd` is joined to; Other when it cannot be told. Does not block. Linux's
// (cli/posix/terminal.cpp); Windows asks its console (draws_progress_on_console).
StreamEnd stream_end(int fd);

// Whether the display may be drawn on the error stream: only on a terminal, and not on a
// dumb one (TERM "dumb", empty or unset), which cannot move the cursor back or erase a
// line; and only while standard output is that same terminal, or goes where it never shows
// on a terminal after the display. Standard output through a pipe (| cat, | tee log)
// reaches the terminal later than the display it was written before, and on another
// terminal no erase before a status line clears the display's row.
bool draws_progress(StreamEnd error_stream, StreamEnd output, const char* term);

// What a Windows program's standard output is.
enum class OutputKind { Console, File, Null, Pipe };

// Whether a display may be drawn on a Windows console: only when the error stream is a console
// that takes virtual-terminal sequences, and standard output is that console, a file or NUL,
// never a pipe (a program reading the lines would take the display's sequences for text).
// Windows has no TERM to ask.
bool draws_progress_on_console(bool error_is_console, OutputKind output);

// The columns of the terminal on descriptor `fd`; 0 when it tells none (no terminal, or a
// pseudo-terminal whose size was never set). Does not block.
std::size_t terminal_columns(int fd);

// The terminal's columns as they are now, 0 for unknown. Asked at each draw.
using Columns = std::function<std::size_t()>;

class ProgressDisplay {
public:
    // Draws on `terminal` when `enabled`; otherwise every call but print() writes nothing.
    // Each draw fits in `columns` less one (no limit when it is absent or says 0), dropping
    // the line's least useful parts first.
    ProgressDisplay(std::ostream& terminal, Clock& clock, bool enabled, Columns columns = {})
        : terminal_(terminal), clock_(clock), enabled_(enabled), columns_(std::move(columns)) {}

    // Writes `line` to `stream` (which may be the terminal's stream or another one on the
    // same terminal) with the display erased before it and a phase's line drawn again
    // after it. A wait's note ends with the line.
    void print(std::ostream& stream, std::string_view line);

    // Starts a phase ("write", "verify") of `total` bytes and draws it at once.
    void begin(std::string phase, std::uint64_t total);
    // Counts `n` more bytes done; redraws at most ten times a second by the clock.
    void advance(std::size_t n);
    // Draws a note on a wait that is beginning, kept until the next print(). A note too
    // wide for the terminal loses its last words.
    void note(std::string text);
    // Erases the display and forgets its line: a phase is over, or an error line follows.
    void end();

private:
    std::size_t room() const;
    std::string phase_line(std::size_t room) const;
    void draw();
    void erase();

    std::ostream& terminal_;
    Clock& clock_;
    const bool enabled_;
    const Columns columns_;

    bool drawn_ = false;
    bool in_phase_ = false;
    std::string note_;
    std::string phase_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    double started_ = 0;
    double drawn_at_ = 0;
};

}  // namespace tamrixisp
