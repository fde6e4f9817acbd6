#pragma once
// How a board wires the adapter's DTR and RTS outputs to the chip's reset and boot-select
// pins (TAMRIXISP_RESET, TAMRIXISP_BOOT), and the line sequences that restart the chip into
// its bootloader and leave it to its firmware. A sequence is data, run on a link and a
// clock, so that it runs on the virtual clock in tests and on a real port unchanged.

#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"

namespace tamrixisp {

// Seconds the reset pin is held active: far above a chip's shortest reset pulse, also when
// a USB adapter takes a millisecond or two to pass each line change on.
inline constexpr double RESET_HOLD = 0.01;
// Seconds from the release of reset to the first synchronisation byte: the bootloader's
// start-up, during which the chip drops what it receives.
inline constexpr double BOOTLOADER_START = 0.05;

// One chip pin driven by one modem line: active while the line is asserted ("dtr"), or,
// inverted, while it is cleared ("!dtr").
struct PinDrive {
    ModemLine line;
    bool inverted = false;

    // The line's state that makes the pin active (true) or inactive (false): asserted or not.
    bool asserted_for(bool active) const { return active != inverted; }
    bool operator==(const PinDrive&) const = default;
};

struct BootWiring {
    std::optional<PinDrive> reset;
    std::optional<PinDrive> boot;

    bool wired() const { return reset || boot; }
    // The system drops DTR and RTS at a port's last close where its hang-up-on-close flag is
    // set: a reset pin that is active while its line is cleared would then hold the chip in
    // reset (and the raise at the next open restart it), and such a boot-select pin would
    // select the bootloader again for the chip's next reset.
    bool drop_at_close_harms() const { return (reset && reset->inverted) || (boot && boot->inverted); }
    bool operator==(const BootWiring&) const = default;
};

// The wiring that the two values name (absent or empty: that pin is not wired). Each value
// is dtr, rts, !dtr or !rts, matched as written. Throws Error with one line naming the
// variable and what it accepts, also when both name the same line.
BootWiring parse_boot_wiring(std::optional<std::string_view> reset, std::optional<std::string_view> boot);
// parse_boot_wiring of TAMRIXISP_RESET and TAMRIXISP_BOOT, the one place both front ends
// read them. Throws as parse_boot_wiring does.
BootWiring boot_wiring_from_environment();

struct SetLine {
    ModemLine line;
    bool asserted;
    bool operator==(const SetLine&) const = default;
};
struct Pause {
    double seconds;
    bool operator==(const Pause&) const = default;
};
using LineStep = std::variant<SetLine, Pause>;

// Boot-select active, reset active, RESET_HOLD, reset released, BOOTLOADER_START; the steps
// of a pin that is not wired are left out (with no reset line, no pause either). Nothing
// at all for a board that is not wired.
std::vector<LineStep> boot_entry_sequence(const BootWiring& wiring);
// Boot-select released, without a reset: the chip's next reset starts its firmware.
std::vector<LineStep> boot_release_sequence(const BootWiring& wiring);

// Sets the lines on the link and waits the pauses on the clock, in order. Blocks for the
// pauses. Throws Error from the link.
void run_sequence(SerialLink& link, Clock& clock, std::span<const LineStep> steps);

}  // namespace tamrixisp
