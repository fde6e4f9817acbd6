#pragma once
// Firmware images for the benchmark: incompressible data, as a raw binary and as the Intel
// HEX file that binutils makes of it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrixisp::bench {

// Writes `size` pseudo-random bytes (the same ones every run) to dir/name.
std::string write_binary(const std::string& dir, const std::string& name, std::size_t size);
// Converts a raw binary into Intel HEX at the given load address with objcopy; returns the path.
std::string write_intel_hex(const std::string& binary, std::uint32_t address);

}  // namespace tamrixisp::bench
