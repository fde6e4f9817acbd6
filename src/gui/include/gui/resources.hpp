#pragma once

#include <string>

namespace tamrixisp {

// The directory into which the installed package puts its data files
// (<prefix>/share/tamrixisp beside <prefix>/bin), else the current working directory,
// joined with relative_path as it stands: "./favicon.ico" keeps its "./".
std::string resource_path(const std::string& relative_path);

}  // namespace tamrixisp
