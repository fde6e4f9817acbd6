#pragma once
// A port list of names only: none of them opens, and each attempt is counted. For tests of
// what lists ports (the window's drop-down) or must not get past opening one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bootloader/link.hpp"

namespace tamrixisp::testing {

class NamedPorts final : public SerialPorts {
public:
    explicit NamedPorts(std::vector<std::string> listed = {}) : names(std::move(listed)) {}

    std::vector<std::string> list() override { return names; }
    // Throws Error "cannot open NAME".
    std::unique_ptr<SerialLink> open(const std::string& name) override {
        ++opens;
        throw Error("cannot open " + name);
    }

    std::vector<std::string> names;  // what list() gives; a test may rewrite it
    int opens = 0;
};

}  // namespace tamrixisp::testing
