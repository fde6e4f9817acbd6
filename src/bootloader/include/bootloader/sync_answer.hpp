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
    // Silence, then a NACK to the second synchronisation byte: a bootloader that an earlier
    // run left in session, now waiting for a command.
    InSession,
    Lost,  // the line went away (SerialLink::lost)
};

struct SyncAnswer {
    Answer kind = Answer::Silence;
    std::vector<std::uint8_t> bytes;  // what came back: the reply byte and any that came with it
    std::string lost_reason;          // Lost: why the line went

    // A chip that the run may go on with: one that acknowledged, or one still in session.
    bool found() const { return kind == Answer::Ack || kind == Answer::InSession; }
};

// Judges the bytes that came back by the first of them.
SyncAnswer judge_answer(std::span<const std::uint8_t> bytes);
// Judges the answer to the second synchronisation byte, which follows one that met silence:
// a NACK there is a bootloader in session; any other answer means what it would to the first.
SyncAnswer judge_second_answer(std::span<const std::uint8_t> bytes);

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
