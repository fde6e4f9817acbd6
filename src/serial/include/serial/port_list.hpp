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

// The ports that TAMRIXISP_PORTS names, separated by port_list_separator(), each as
// listed_port_name gives it; nothing when the variable is unset or empty.
std::optional<std::vector<std::string>> ports_from_environment();

// The platform's part (serial/posix/, serial/windows/):
// the separator of TAMRIXISP_PORTS: ':' on Linux, ';' on Windows, as PATH has them;
char port_list_separator();
// a port's name as the system lists it, from a name as a user writes it: on Windows COM5
// for com5 and \\.\COM5; elsewhere the name as written.
std::string listed_port_name(std::string_view typed);

// What a port open says of a port that another program holds, on every platform.
inline constexpr std::string_view PORT_BUSY_REASON = "busy: another program, such as a modem manager or a terminal, holds it";

}  // namespace tamrixisp
