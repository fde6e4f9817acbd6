#include "cli/progress_display.hpp"

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrixisp {
namespace {

constexpr double REDRAW_PERIOD = 0.1;  // seconds: at most ten redraws a second
// A draw returns to the line's start, writes over it, clears what a longer text left behind
// and goes back to the line's start; an erase is the return and the clearing alone, so that
// the next status line starts on an empty line where the display stood. The cursor waits at
// the line's start because a terminal that rewraps its lines when it narrows (tmux, VTE)
// splits a line that no longer fits into rows and keeps the cursor where it was in the
// text: at the start, the next return and clearing take every row of it. Nothing stands
// below the display, so clearing to the end of the screen clears only the display.
constexpr std::string_view CARRIAGE_RETURN = "\r";
constexpr std::string_view CLEAR_BELOW = "\033[J";
constexpr std::string_view MORE = " ...";

// std::to_string of an integer ignores the locale, as the rest of this text must.
std::string kib_per_second(double bytes_per_second) {
    const auto tenths = std::llround(bytes_per_second * 10 / 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " KiB/s";
}

std::string minutes_and_seconds(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(seconds));
    const auto secs = whole % 60;
    return std::to_string(whole / 60) + (secs < 10 ? ":0" : ":") + std::to_string(secs);
}

// The first of `forms` (the longest first) that fits in `room`; nothing when none does.
std::string first_fitting(const std::vector<std::string>& forms, std::size_t room) {
    for (const auto& form : forms)
        if (form.size() <= room) return form;
    return {};
}

// `text` in `room`: whole, or without its last words and ending in " ...".
std::string note_line(std::string_view text, std::size_t room) {
    if (text.size() <= room) return std::string(text);
    if (text.ends_with(MORE)) text.remove_suffix(MORE.size());
    for (auto cut = text.rfind(' '); cut != std::string_view::npos && cut > 0; cut = text.rfind(' ', cut - 1)) {
        auto words = text.substr(0, cut);
        if (words.ends_with(',')) words.remove_suffix(1);
        if (words.size() + MORE.size() <= room) return std::string(words) + std::string(MORE);
    }
    return {};
}

}  // namespace

bool draws_progress(StreamEnd error_stream, StreamEnd output, const char* term) {
    const bool capable = term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
    const bool beside_output = output.kind == StreamEnd::Kind::Other ||
                               (output.kind == StreamEnd::Kind::Terminal && output.device == error_stream.device);
    return error_stream.kind == StreamEnd::Kind::Terminal && capable && beside_output;
}

bool draws_progress_on_console(bool error_is_console, OutputKind output) {
    return error_is_console && output != OutputKind::Pipe;
}

void ProgressDisplay::print(std::ostream& stream, std::string_view line) {
    erase();
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
    if (in_phase_) draw();
}

void ProgressDisplay::begin(std::string phase, std::uint64_t total) {
    phase_ = std::move(phase);
    total_ = total;
    done_ = 0;
    started_ = clock_.now();
    in_phase_ = true;
    draw();
}

void ProgressDisplay::advance(std::size_t n) {
    done_ += n;
    if (clock_.now() - drawn_at_ >= REDRAW_PERIOD) draw();
}

void ProgressDisplay::note(std::string text) {
    in_phase_ = false;
    note_ = std::move(text);
    draw();
}

void ProgressDisplay::end() {
    erase();
    in_phase_ = false;
}

// The terminal is asked at each draw rather than told by SIGWINCH: a draw comes at most ten
// times a second, and a handler could only set a flag for the same next draw to read.
std::size_t ProgressDisplay::room() const {
    const std::size_t columns = columns_ ? columns_() : 0;
    // The last column is left free: a text that reaches it leaves the cursor waiting to
    // wrap, and some terminals then wrap at the next character, the return included.
    return columns == 0 ? std::string::npos : columns - 1;
}

// The full line first, then without the time left, the rate, the byte counts, the phase.
std::string ProgressDisplay::phase_line(std::size_t room) const {
    const auto percent = std::to_string(total_ == 0 ? 100 : done_ * 100 / total_) + "%";
    const std::string counted =
        phase_ + " " + std::to_string(done_) + " of " + std::to_string(total_) + " bytes (" + percent + ")";
    std::vector<std::string> forms;
    const double elapsed = clock_.now() - started_;
    if (done_ > 0 && elapsed > 0) {
        const double rate = static_cast<double>(done_) / elapsed;
        const auto with_rate = counted + ", " + kib_per_second(rate);
        forms = {with_rate + ", " + minutes_and_seconds(static_cast<double>(total_ - done_) / rate) + " left",
                 with_rate};
    }
    forms.insert(forms.end(), {counted, phase_ + " " + percent, percent});
    return first_fitting(forms, room);
}

void ProgressDisplay::draw() {
    if (!enabled_) return;
    const auto space = room();
    const auto text = in_phase_ ? phase_line(space) : note_line(note_, space);
    terminal_ << CARRIAGE_RETURN << text << CLEAR_BELOW << CARRIAGE_RETURN << std::flush;
    drawn_ = true;
    drawn_at_ = clock_.now();
}

void ProgressDisplay::erase() {
    if (!drawn_) return;
    terminal_ << CARRIAGE_RETURN << CLEAR_BELOW << std::flush;
    drawn_ = false;
}

}  // namespace tamrixisp
