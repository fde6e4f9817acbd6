#pragma once
// TAMRIXISP_PORTS: the serial ports to probe, named by the user instead of listed by the system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrixisp {

// The device paths in `text` separated by `separator`, in their order; empty items are
// skipped ("a::b:" names a and b).
std::vector<std::string> split_port_list(std::string_view text, char separator);

// The ports that TAMRIXISP_PORTS names, separated by ':' (';' on Windows); nothing when
// the variable is unset or empty.
std::optional<std::vector<std::string>> ports_from_environment();

}  // namespace tamrixisp
