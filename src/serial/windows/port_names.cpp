/*
 * Reduces a typed port name to one spelling, so that duplicates in a list compare equal and an
 * open can add the device prefix itself.
 */
#include <algorithm>
#include <cctype>

#include "serial/port_list.hpp"

namespace tamrixisp {
namespace {

// The prefix of the device namespace, which COM10 and above need in an open.
constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";

bool is_com_port(std::string_view name) {
    // The size test runs first: it keeps the indexing in range and refuses a bare "COM".
    return name.size() > 3 && std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); }) &&
           std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
           std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
           std::toupper(static_cast<unsigned char>(name[2])) == 'M';
}

}  // namespace

char port_list_separator() { return ';'; }

std::string listed_port_name(std::string_view typed) {
    if (typed.starts_with(DEVICE_PREFIX)) typed.remove_prefix(DEVICE_PREFIX.size());
    std::string name(typed);
    // "\\.\com10" is "com10" by here and becomes "COM10"; other names keep their case.
    if (is_com_port(name)) std::transform(name.begin(), name.begin() + 3, name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name;
}

}  // namespace tamrixisp
