#include "../program_dir.hpp"

#include <windows.h>

#include <system_error>

#include "base/wide_text.hpp"
#include "window_rules/resources.hpp"
#include "window_rules/window_text.hpp"

namespace tamrixisp {
namespace program_files {

std::optional<std::filesystem::path> program_dir() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(name.size() * 2);  // cut short: a long path (\\?\ names reach 32767)
    }
    std::error_code error;
    const auto program = std::filesystem::canonical(name, error);
    if (error) return std::nullopt;
    return program.parent_path();
}

std::string utf8_path(const std::filesystem::path& path) { return utf8_from_wide(path.wstring()); }

}  // namespace program_files

// A zip unpacked, or the installer's folder: the icon lies beside the program.
std::optional<std::filesystem::path> package_data_dir(const std::filesystem::path& program_dir) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(program_dir / ICON_FILE, error)) return std::nullopt;
    return program_dir;
}

}  // namespace tamrixisp
