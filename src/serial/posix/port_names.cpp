/*
 * Splits port lists at colons and keeps names as written.
 */
#include "serial/port_list.hpp"

namespace tamrixisp {

char port_list_separator() { return ':'; }

std::string listed_port_name(std::string_view typed) { return std::string(typed); }

}  // namespace tamrixisp
