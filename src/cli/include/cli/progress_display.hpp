#pragma once
// A one-line display of a flash's progress, drawn in place on a terminal beneath the status
// lines, and erased before each of them so that the terminal shows the same lines as a log.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "bootloader/clock.hpp"

namespace tamrixisp {

// Whether a display may be drawn on a stream: only on a terminal, and not on a dumb one
// (TERM "dumb", empty or unset), which cannot move the cursor back or erase a line.
bool draws_progress(bool is_terminal, const char* term);

class ProgressDisplay {
public:
    // Draws on `terminal` when `enabled`; otherwise every call but print() writes nothing.
    ProgressDisplay(std::ostream& terminal, Clock& clock, bool enabled)
        : terminal_(terminal), clock_(clock), enabled_(enabled) {}

    // Writes `line` to `stream` (which may be the terminal's stream or another one on the
    // same terminal) with the display erased before it and a phase's line drawn again
    // after it. A wait's note ends with the line.
    void print(std::ostream& stream, std::string_view line);

    // Starts a phase ("write", "verify") of `total` bytes and draws it at once.
    void begin(std::string phase, std::uint64_t total);
    // Counts `n` more bytes done; redraws at most ten times a second by the clock.
    void advance(std::size_t n);
    // Draws a note on a wait that is beginning, kept until the next print().
    void note(std::string text);
    // Erases the display and forgets its line: a phase is over, or an error line follows.
    void end();

private:
    std::string phase_line() const;
    void draw(const std::string& text);
    void erase();

    std::ostream& terminal_;
    Clock& clock_;
    const bool enabled_;

    bool drawn_ = false;
    bool in_phase_ = false;
    std::string phase_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    double started_ = 0;
    double drawn_at_ = 0;
};

}  // namespace tamrixisp
