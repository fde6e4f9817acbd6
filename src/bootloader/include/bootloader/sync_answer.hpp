#pragma once
// What a port did with the synchronisation byte, and the line that says why discovery
// passed it over: "No MCU in boot mode found" alone does not say why no chip answered.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamrixisp {

enum class Answer {
    Ack,      // a bootloader answered
    Silence,  // nothing within the read time-out
    Echo,     // our own byte came back
    Nack,     // a bootloader refused it
    Other,    // some other byte
    Lost,     // the line went away (SerialLink::lost)
};

struct SyncAnswer {
    Answer kind = Answer::Silence;
    std::vector<std::uint8_t> bytes;  // what came back: the reply byte and any that came with it
    std::string lost_reason;          // Lost: why the line went

    bool acknowledged() const { return kind == Answer::Ack; }
};

// Judges the bytes that came back by the first of them.
SyncAnswer judge_answer(std::span<const std::uint8_t> bytes);

// The answer of a port whose line went away during the attempt, for `reason`.
SyncAnswer lost_answer(std::string reason);

// A port that discovery passed over: one it could not open (open_error, which includes a
// port whose modem lines cannot be set), or one that opened and did not acknowledge (its
// line lost while it was probed among them).
struct SkippedPort {
    std::string port;
    std::string open_error;  // empty: the port opened, and `answer` is what it did
    SyncAnswer answer;
};

// The "INFO: " line that names the port, what it did and what that most often means.
std::string skipped_port_line(const SkippedPort& skipped);

}  // namespace tamrixisp
