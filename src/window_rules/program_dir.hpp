#pragma once
// What the resource directory needs of the platform (posix/ and windows/program_dir.cpp).

#include <filesystem>
#include <optional>
#include <string>

namespace tamrixisp::program_files {

// The folder of the running program's executable, links resolved; nothing when the system
// does not say.
std::optional<std::filesystem::path> program_dir();

// A path as UTF-8 text.
std::string utf8_path(const std::filesystem::path& path);

}  // namespace tamrixisp::program_files
