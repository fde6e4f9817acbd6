#pragma once
// The desktop flasher's two jobs. They report through callbacks and know nothing of
// windows or threads, so the window can run them on a worker and tests can run them inline.

#include <cstdint>
#include <functional>
#include <string>

#include "bootloader/steps.hpp"
#include "desktop/port_programmer.hpp"

namespace tamrixisp {

// The phase ("write" or "verify"), the bytes done so far in it and its total bytes.
using ProgressFn = std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;

// Turns per-block byte counts into running totals of one phase. Copies of the adder count
// on together, so one adder may be handed to every segment of an image. With `progress`
// empty it only counts.
PortProgrammer::OnProgress _make_progress_adder(ProgressFn progress, std::string phase, std::uint64_t total);

// Identifies the chip, then unlocks it when read-protected (which erases it) or erases it.
void _get_info_and_erase(PortProgrammer& isp, const LogFn& log);

// The jobs take a connected programmer and fail with the first error of any step, leaving
// the port open for the caller to close; on success they start the firmware, which closes it.
void run_erase_only(PortProgrammer& isp, const LogFn& log);
// A path ending in .hex (any case) is an Intel HEX image; anything else is raw, written at
// ST_CODE_ADDR. The chip is erased before the file is looked at.
void run_erase_and_flash(PortProgrammer& isp, const std::string& filepath, const LogFn& log,
                         const ProgressFn& progress = {});

}  // namespace tamrixisp
