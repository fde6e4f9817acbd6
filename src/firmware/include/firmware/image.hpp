#pragma once
// Firmware images read whole from their files before any port is opened, so that a file
// that cannot be flashed ends a run while the chip is still untouched.

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/intelhex.hpp"

namespace tamrixisp {

// The bytes of a raw binary file, the file closed again. Throws Error as read_file does,
// and "<path> holds no data to flash" for an empty file.
std::vector<std::uint8_t> load_raw_image(const std::string& path);

// The image of an Intel HEX file, the file closed again. Throws Error as IntelHex::load
// does, and "<path> holds no data to flash" for a file without a data byte.
IntelHex load_hex_image(const std::string& path);

}  // namespace tamrixisp
