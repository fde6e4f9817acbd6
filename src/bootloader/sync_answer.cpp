/*
 * Sorts what a port sent back by its first byte alone, and words the line that says why a port was
 * passed over. The bytes are kept with the verdict so that the line can show them.
 */
#include "bootloader/sync_answer.hpp"

#include <cstdio>
#include <utility>

#include "bootloader/constants.hpp"

namespace tamrixisp {
namespace {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const auto byte : bytes) {
        // Holds a space, two hex digits and the terminating null; the bytes 0x0A, 0xFF become "0A
        // FF".
        char digits[4];
        std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", byte);
        text += digits;
    }
    return text;
}

}  // namespace

SyncAnswer judge_answer(std::span<const std::uint8_t> bytes) {
    SyncAnswer answer{Answer::Silence, {bytes.begin(), bytes.end()}, {}};
    // Must come before bytes[0], which an empty span does not have.
    if (bytes.empty()) return answer;
    switch (bytes[0]) {
    case ST_REPLY_ACK: answer.kind = Answer::Ack; break;
    case ST_SYNCH: answer.kind = Answer::Echo; break;
    case ST_REPLY_NACK: answer.kind = Answer::Nack; break;
    default: answer.kind = Answer::Other; break;
    }
    return answer;
}

SyncAnswer lost_answer(std::string reason) { return {Answer::Lost, {}, std::move(reason)}; }
// Differs from judge_answer only for a NACK, which as a second answer means a bootloader already
// in session; other kinds pass through unchanged.
SyncAnswer judge_second_answer(std::span<const std::uint8_t> bytes) {
    auto answer = judge_answer(bytes);
    if (answer.kind == Answer::Nack) answer.kind = Answer::InSession;
    return answer;
}

std::string skipped_port_line(const SkippedPort& skipped) {
    const auto& port = skipped.port;
    // An open error outranks the answer's kind, which says nothing about a port that did not open.
    if (!skipped.open_error.empty()) return "INFO: Cannot open " + port + ": " + skipped.open_error;
    switch (skipped.answer.kind) {
    // Both kinds mean a bootloader answered, so they leave the switch for the closing line.
    case Answer::Ack:
    case Answer::InSession: break;
    case Answer::Silence:
        return "INFO: No answer on " + port + ": not in boot mode, not powered, TX and RX swapped, or the wrong port";
    case Answer::Echo:
        return "INFO: Our own byte came back on " + port + ": TX and RX joined, or an adapter that echoes";
    case Answer::Nack:
        return "INFO: NACK on " + port +
               ": a bootloader that an earlier run left in the middle of a session; reset it into boot mode";
    case Answer::Other:
        return "INFO: Other bytes on " + port + " (" + hex_bytes(skipped.answer.bytes) +
               "): firmware running, or another device";
    case Answer::Lost: return "INFO: Lost " + port + " while probing it (" + skipped.answer.lost_reason + ")";
    }
    return "INFO: " + port + " answered";  // a port with a chip found on it is never skipped
}

}  // namespace tamrixisp
