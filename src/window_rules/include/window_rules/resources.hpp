#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamrixisp {

// The directory of the program's data files when the program runs from its package, for a
// program that lies in `program_dir`; nothing otherwise. On Linux <prefix>/share/tamrixisp
// beside <prefix>/bin, made canonical; on Windows the program's own folder when the icon
// file lies in it (a zip unpacked, or an installer's folder).
std::optional<std::filesystem::path> package_data_dir(const std::filesystem::path& program_dir);

// The resource directory, package_data_dir of the running program's folder or else the
// current working directory, joined with relative_path as it stands by the platform's
// separator: "./favicon.ico" keeps its "./". UTF-8.
std::string resource_path(const std::string& relative_path);

}  // namespace tamrixisp
