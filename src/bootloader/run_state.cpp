#include "bootloader/run_state.hpp"

namespace tamrixisp {
namespace {

constexpr std::string_view NOT_STARTED = "; it was not started";

// What the chip holds, leaving aside whether it was started.
std::string held(ChipState state) {
    switch (state) {
    case ChipState::Unchanged: return "the chip is unchanged";
    case ChipState::Erased: return "the chip is erased and holds no firmware";
    case ChipState::PartlyWritten: return "the chip is erased and holds only part of the firmware";
    case ChipState::Unverified: return "the firmware is written but not verified";
    case ChipState::Verified: return "the firmware is written and verified";
    }
    return {};
}

// What a run that ended before its start left on the chip; an unchanged chip needs no word
// on its start.
std::string left(ChipState state) {
    return state == ChipState::Unchanged ? held(state) : held(state) + std::string(NOT_STARTED);
}

std::string_view step_name(RunStep step) {
    switch (step) {
    case RunStep::Connection: return "connection";
    case RunStep::Unlock: return "unlock";
    case RunStep::Erase: return "erase";
    case RunStep::Write: return "write";
    case RunStep::Verify: return "verify";
    case RunStep::Lock: return "lock";
    case RunStep::Start: return "start";
    }
    return {};
}

// What is known of the chip when its line went during `step`, with `state` done before it.
std::string left_by_lost_line(RunStep step, ChipState state) {
    const std::string not_started(NOT_STARTED);
    switch (step) {
    case RunStep::Connection: return left(state);
    case RunStep::Unlock:
    case RunStep::Erase:
        // Once the unlock or erase has been acknowledged, the resynchronisation after it is all that is left.
        return state == ChipState::Unchanged ? "the chip may be partly or wholly erased" + not_started : left(state);
    case RunStep::Write: return left(ChipState::PartlyWritten);
    case RunStep::Verify: return left(ChipState::Unverified);
    case RunStep::Lock:
        return (state == ChipState::Unchanged ? std::string("the chip may be locked")
                                              : held(state) + "; it may be locked") +
               not_started;
    case RunStep::Start:
        // GO may have reached the chip: whatever it holds may be running.
        return (state == ChipState::Erased ? std::string("the chip is erased") : held(state)) + "; it may have started";
    }
    return {};
}

}  // namespace

std::string stop_text(ChipState state) {
    const std::string_view during = state == ChipState::PartlyWritten ? " during the write"
                                    : state == ChipState::Unverified  ? " during the verify"
                                                                      : "";
    return "Stopped" + std::string(during) + ": " + left(state);
}

std::string lost_text(std::string_view port, RunStep step, ChipState state, std::string_view reason) {
    return "Lost " + std::string(port) + " during the " + std::string(step_name(step)) + " (" + std::string(reason) +
           "): " + left_by_lost_line(step, state);
}

}  // namespace tamrixisp
