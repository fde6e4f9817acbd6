#include "serial/port_list.hpp"

#include <algorithm>

#include <QDir>
#include <QString>

namespace tamrixisp {

std::vector<std::string> split_port_list(std::string_view text, char separator) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const auto end = std::min(text.find(separator), text.size());
        if (end > 0) names.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return names;
}

std::optional<std::vector<std::string>> ports_from_environment() {
    const QString text = qEnvironmentVariable("TAMRIXISP_PORTS");
    if (text.isEmpty()) return std::nullopt;
    return split_port_list(text.toStdString(), QDir::listSeparator().toLatin1());
}

}  // namespace tamrixisp
