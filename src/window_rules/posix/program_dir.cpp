/*
 * Locates the running executable's folder through /proc/self/exe and the package's data directory
 * beside it; a file-system error comes back as an empty result, not an exception.
 */
#include "../program_dir.hpp"

#include <system_error>

#include "window_rules/resources.hpp"

namespace tamrixisp {
namespace program_files {

std::optional<std::filesystem::path> program_dir() {
    std::error_code error;
    const auto program = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return std::nullopt;
    return program.parent_path();
}

std::string utf8_path(const std::filesystem::path& path) { return path.string(); }

}  // namespace program_files

// The installed layout: <prefix>/bin/tamrixisp_gui and <prefix>/share/tamrixisp.
std::optional<std::filesystem::path> package_data_dir(const std::filesystem::path& program_dir) {
    std::error_code error;
    // canonical fails on a path that does not exist, so /opt/x/bin without /opt/x/share/tamrixisp
    // beside it yields nothing.
    const auto dir = std::filesystem::canonical(program_dir / ".." / "share" / "tamrixisp", error);
    if (error || !std::filesystem::is_directory(dir, error)) return std::nullopt;
    return dir;
}

}  // namespace tamrixisp
