#pragma once
// Firmware files for tests, the benchmark and the fuzz tools: raw bytes or Intel HEX text in
// a temporary directory of their own.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "firmware/hex_text.hpp"

namespace tamrixisp::testing {

// A path from UTF-8 text, and back: the names of the flasher's calls are UTF-8 on every
// platform, where a std::string alone would be read in Windows' code page.
inline std::filesystem::path file_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_path(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A directory of its own under the system's temporary directory, removed with everything in
// it when the owner goes.
class TempDir {
public:
    TempDir() {
        const auto base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 draw(seed());
        // A name that another run took already is drawn again.
        for (std::filesystem::path dir;;) {
            dir = base / ("tamrixisp_" + std::to_string(draw()));
            if (std::filesystem::create_directory(dir)) {
                std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
                path_ = utf8_path(dir);
                return;
            }
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(file_path(path_), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

    // Makes the directories on the way, so that a name may hold a path of its own.
    std::string write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(file_path(path(name)).parent_path());
        std::ofstream(file_path(path(name)), std::ios::binary) << text;
        return path(name);
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }
    // The whole file, or nothing when it does not exist.
    std::string read(const std::string& name) const {
        std::ifstream in(file_path(path(name)), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
};

}  // namespace tamrixisp::testing
