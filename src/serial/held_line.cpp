/*
 * Compares the line settings read back from a driver with what the link needs, and words the first
 * mismatch: speed, then data bits, then stop bits. Each text starts with a verb, so it reads on
 * from a port's name.
 */
#include "serial/held_line.hpp"

#include "bootloader/constants.hpp"

namespace tamrixisp {
namespace {

const char* stop_bits_text(StopBits bits) {
    switch (bits) {
    case StopBits::One: return "1";
    case StopBits::OneAndAHalf: return "1.5";
    case StopBits::Two: return "2";
    }
    return "?";
}

}  // namespace

std::optional<std::string> unfit_line_reason(const HeldLine& line) {
    const auto link_baud = std::to_string(ST_BAUD);
    // An empty baud differs from any number, so an unnamed speed is refused too; 115200 gives
    // "runs at 115200 baud, not 230400".
    if (line.baud != ST_BAUD) {
        const auto held = line.baud ? "at " + std::to_string(*line.baud) + " baud" : std::string("at another speed");
        return "runs " + held + ", not " + link_baud + ": its UART cannot make the link's speed";
    }
    const std::string FRAME = ": its driver cannot make the link's frame";
    if (line.data_bits != 8) return "runs with " + std::to_string(line.data_bits) + " data bits, not 8" + FRAME;
    if (line.stop_bits != StopBits::One)
        return "runs with " + std::string(stop_bits_text(line.stop_bits)) + " stop bits, not 1" + FRAME;
    return std::nullopt;
}

}  // namespace tamrixisp
