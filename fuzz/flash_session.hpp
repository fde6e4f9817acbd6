#pragma once
// The bootloader client's operations in the order a flash runs them. The fuzz target and the
// tool that records the simulated chip's answers share it, so a recorded transcript is an
// input that leads the target down the same path as the chip did.

#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"

namespace tamrixisp::fuzz {

// Connects, then runs every operation of a flash on its own: one that fails with an Error
// does not keep the later ones from running. Any other exception passes through.
void flash_session(SerialPorts& ports, Clock& clock);

}  // namespace tamrixisp::fuzz
