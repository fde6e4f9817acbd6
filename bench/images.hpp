#pragma once
// Firmware images for the benchmark: incompressible data, as a raw binary and as Intel HEX
// (16-byte records, as binutils and most toolchains write them).

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrixisp::bench {

// Writes `size` pseudo-random bytes (the same ones every run) to dir/name.
std::string write_binary(const std::string& dir, const std::string& name, std::size_t size);
// Writes a raw binary as Intel HEX at the given load address beside it; returns the path.
std::string write_intel_hex(const std::string& binary, std::uint32_t address);

}  // namespace tamrixisp::bench
