/*
 * Splits the user's port list and puts each name into the platform's listed form.
 */
#include "serial/port_list.hpp"

#include <algorithm>
#include <cstdlib>

namespace tamrixisp {

std::vector<std::string> split_port_list(std::string_view text, char separator) {
    std::vector<std::string> names;
    while (!text.empty()) {
        // Without a further separator find gives npos, which min turns into the rest of the text.
        const auto end = std::min(text.find(separator), text.size());
        if (end > 0) names.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return names;
}

std::optional<std::vector<std::string>> ports_from_environment() {
    const char* text = std::getenv("TAMRIXISP_PORTS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    auto names = split_port_list(text, port_list_separator());
    for (auto& name : names) name = listed_port_name(name);
    // A value of separators alone gives an empty list, not nothing.
    return names;
}

}  // namespace tamrixisp
