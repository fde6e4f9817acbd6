#include "window_rules/resources.hpp"

#include <system_error>

#include "program_dir.hpp"

namespace tamrixisp {
namespace {

// The package's data directory, else the current working directory (absolute already).
std::filesystem::path resource_directory() {
    if (const auto program = program_files::program_dir())
        if (auto dir = package_data_dir(*program)) return *dir;
    std::error_code error;
    return std::filesystem::current_path(error);
}

}  // namespace

std::string resource_path(const std::string& relative_path) {
    return program_files::utf8_path(resource_directory()) +
           static_cast<char>(std::filesystem::path::preferred_separator) + relative_path;
}

}  // namespace tamrixisp
