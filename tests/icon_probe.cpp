// Prints where the window looks for its icon and whether it got one; the package test
// runs it from inside an unpacked .deb, from another working directory.

#include <QApplication>

#include <iostream>

#include "base/error.hpp"
#include "gui/isp_gui.hpp"
#include "gui/resources.hpp"

namespace {

class NoPorts final : public tamrixisp::SerialPorts {
public:
    std::vector<std::string> list() override { return {}; }
    std::unique_ptr<tamrixisp::SerialLink> open(const std::string&) override { throw tamrixisp::Error("no ports"); }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    NoPorts ports;
    tamrixisp::ISPGui window(ports);
    std::cout << tamrixisp::resource_path("./favicon.ico") << "\n"
              << (window.windowIcon().isNull() ? "no icon" : "icon") << std::endl;
    return window.windowIcon().isNull() ? 1 : 0;
}
