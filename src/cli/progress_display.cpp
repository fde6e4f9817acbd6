#include "cli/progress_display.hpp"

#include <cmath>
#include <string_view>
#include <utility>

namespace tamrixisp {
namespace {

constexpr double REDRAW_PERIOD = 0.1;  // seconds: at most ten redraws a second
// A draw returns to the line's start, writes over it and clears what a longer text left
// behind; an erase is the return and the clearing alone, so that the next status line
// starts on an empty line where the display stood.
constexpr std::string_view CARRIAGE_RETURN = "\r";
constexpr std::string_view CLEAR_TO_END = "\033[K";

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

}  // namespace

bool draws_progress(bool is_terminal, const char* term) {
    return is_terminal && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void ProgressDisplay::print(std::ostream& stream, std::string_view line) {
    erase();
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
    if (in_phase_) draw(phase_line());
}

void ProgressDisplay::begin(std::string phase, std::uint64_t total) {
    phase_ = std::move(phase);
    total_ = total;
    done_ = 0;
    started_ = clock_.now();
    in_phase_ = true;
    draw(phase_line());
}

void ProgressDisplay::advance(std::size_t n) {
    done_ += n;
    if (clock_.now() - drawn_at_ >= REDRAW_PERIOD) draw(phase_line());
}

void ProgressDisplay::note(std::string text) {
    in_phase_ = false;
    draw(text);
}

void ProgressDisplay::end() {
    erase();
    in_phase_ = false;
}

std::string ProgressDisplay::phase_line() const {
    const auto percent = total_ == 0 ? 100 : done_ * 100 / total_;
    std::string text = phase_ + " " + std::to_string(done_) + " of " + std::to_string(total_) + " bytes (" +
                       std::to_string(percent) + "%)";
    const double elapsed = clock_.now() - started_;
    if (done_ > 0 && elapsed > 0) {
        const double rate = static_cast<double>(done_) / elapsed;
        text += ", " + kib_per_second(rate) + ", " +
                minutes_and_seconds(static_cast<double>(total_ - done_) / rate) + " left";
    }
    return text;
}

void ProgressDisplay::draw(const std::string& text) {
    if (!enabled_) return;
    terminal_ << CARRIAGE_RETURN << text << CLEAR_TO_END << std::flush;
    drawn_ = true;
    drawn_at_ = clock_.now();
}

void ProgressDisplay::erase() {
    if (!drawn_) return;
    terminal_ << CARRIAGE_RETURN << CLEAR_TO_END << std::flush;
    drawn_ = false;
}

}  // namespace tamrixisp
