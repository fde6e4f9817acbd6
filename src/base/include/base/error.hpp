#pragma once

#include <stdexcept>
#include <string>

namespace tamrixisp {

// The one error kind of the system: a one-line message, nothing else.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tamrixisp
