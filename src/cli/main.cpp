#include <QCoreApplication>
#include <iostream>

#include "cli/flasher.hpp"
#include "serial/qt_serial.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Qt's serial port needs an application object on the thread that uses it.
    QCoreApplication app(argc, argv);
    tamrixisp::QtSerialPorts ports;
    return tamrixisp::_main(args, {ports, tamrixisp::system_clock(), std::cout, std::cerr});
}
