#include <QApplication>

#include <cstdlib>

#include "gui/isp_gui.hpp"
#include "serial/qt_serial.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tamrixisp::QtSerialPorts ports;
    tamrixisp::ISPGui window(ports);
    window.show();
    const int status = app.exec();
    // A job still running is not waited for; ending here keeps its thread from meeting
    // the window and Qt torn down under it.
    if (window.job_running()) std::_Exit(status);
    return status;
}
