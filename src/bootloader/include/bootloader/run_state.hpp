#pragma once
// What a run has done to the chip, and the one-line texts of a run that ends before its end:
// stopped (Ctrl-C, SIGTERM, a closed window) or cut off by its line going away. Both say
// what is left on the chip in the same words, so they live together.

#include <string>
#include <string_view>

namespace tamrixisp {

// The step of a run under way, as a lost line's text names it.
enum class RunStep {
    Connection,  // the synchronisation, Get, Get ID and the option read
    Unlock,      // the sequence for a read-protected chip
    Erase,
    Write,
    Verify,
    Lock,
    Start,
};

// What the run has done to the chip so far.
enum class ChipState {
    Unchanged,
    Erased,         // unlocked or erased, no block written yet
    PartlyWritten,  // at least one block acknowledged
    Unverified,     // being read back
    Verified,       // every block read back and equal
};

// "Stopped: the chip is unchanged", "Stopped during the write: the chip is erased and holds
// only part of the firmware; it was not started", ...
std::string stop_text(ChipState state);

// "Lost <port> during the <step> (<reason>): <what is known of the chip>", such as "Lost
// /dev/ttyUSB0 during the write (the device was disconnected): the chip is erased and holds
// only part of the firmware; it was not started". The state says only what is known: a line
// lost inside an erase may have left the chip partly erased.
std::string lost_text(std::string_view port, RunStep step, ChipState state, std::string_view reason);

}  // namespace tamrixisp
