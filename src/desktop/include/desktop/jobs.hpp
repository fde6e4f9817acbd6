#pragma once
// The desktop flasher's two jobs. They report through callbacks and know nothing of
// windows or threads, so the window can run them on a worker and tests can run them inline.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bootloader/steps.hpp"
#include "desktop/port_programmer.hpp"
#include "firmware/intelhex.hpp"

namespace tamrixisp {

// The phase ("write" or "verify"), the bytes done so far in it and its total bytes.
using ProgressFn = std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;

// Turns per-block byte counts into running totals of one phase. Copies of the adder count
// on together, so one adder may be handed to every segment of an image. With `progress`
// empty it only counts.
PortProgrammer::OnProgress _make_progress_adder(ProgressFn progress, std::string phase, std::uint64_t total);

// Identifies the chip, then unlocks it when read-protected (which erases it) or erases it.
void _get_info_and_erase(PortProgrammer& isp, const LogFn& log);

// The firmware file of an erase and flash, read whole before the job connects.
struct FirmwareFile {
    std::string path;  // as the user gave it
    std::variant<std::vector<std::uint8_t>, IntelHex> image;  // raw, written at ST_CODE_ADDR; or Intel HEX
};

// A path ending in .hex (any case) is an Intel HEX image; anything else is raw. Blocks while
// it reads the file. Throws Error "Firmware file does not exist: <path>", the file system's or
// the HEX reader's text, or "<path> holds no data to flash".
FirmwareFile load_firmware(const std::string& filepath);

// The jobs take a connected programmer and fail with the first error of any step, leaving
// the port open for the caller to close; on success they start the firmware, which closes it.
void run_erase_only(PortProgrammer& isp, const LogFn& log);
void run_erase_and_flash(PortProgrammer& isp, const FirmwareFile& firmware, const LogFn& log,
                         const ProgressFn& progress = {});

}  // namespace tamrixisp
