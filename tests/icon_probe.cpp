// Prints where the window looks for its icon and whether it got one; the package test
// runs it from inside an unpacked .deb, from another working directory.

#include <QApplication>

#include <iostream>

#include "base/error.hpp"
#include "gui/isp_gui.hpp"
#include "window_rules/resources.hpp"
#include "named_ports.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tamrixisp::testing::NamedPorts ports;
    tamrixisp::ISPGui window(ports);
    std::cout << tamrixisp::resource_path("./favicon.ico") << "\n"
              << (window.windowIcon().isNull() ? "no icon" : "icon") << std::endl;
    return window.windowIcon().isNull() ? 1 : 0;
}
