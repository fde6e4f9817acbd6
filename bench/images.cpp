/*
 * Writes reproducible pseudo-random data as a raw binary, and turns such a file into Intel HEX
 * text.
 */
#include "images.hpp"

#include <fstream>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "firmware/files.hpp"
#include "firmware/hex_text.hpp"

namespace tamrixisp::bench {

std::string write_binary(const std::string& dir, const std::string& name, std::size_t size) {
    // Seeding with the size gives files of equal size the same bytes, whatever their names.
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::vector<char> data(size);
    for (auto& byte : data) byte = static_cast<char>(random());
    const std::string path = dir + "/" + name;
    std::ofstream file(path, std::ios::binary);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) throw Error("cannot write " + path);
    return path;
}

std::string write_intel_hex(const std::string& binary, std::uint32_t address) {
    // Only the last suffix is replaced: 64k.bin becomes 64k.hex in the same directory.
    const std::string path = binary.substr(0, binary.rfind('.')) + ".hex";
    std::ofstream file(path, std::ios::binary);
    file << hex_text({{address, read_file(binary)}});
    if (!file) throw Error("cannot write " + path);
    return path;
}

}  // namespace tamrixisp::bench
