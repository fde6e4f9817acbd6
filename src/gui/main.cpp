#include <QApplication>
#include <QCommandLineParser>

#include <cstdlib>
#include <iostream>

#include "gui/isp_gui.hpp"
#include "serial/qt_serial.hpp"

namespace {

// The window takes no options; --help and --version are answered on the terminal before
// the window's application object exists, so they need no display. Other arguments
// (Qt's own, such as -platform) are left to that object as before.
bool answered_help_or_version(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(TAMRIXISP_VERSION);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription("Desktop flasher for TAMRIX microcontrollers through their serial bootloader");
    // Not addHelpOption: its --help-all lists Qt's options, which need the window's object.
    const QCommandLineOption help({"h", "help"}, "Displays this help.");
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(app.arguments());
    if (parser.isSet(help)) std::cout << parser.helpText().toStdString();
    else if (parser.isSet(version)) std::cout << "tamrixisp_gui " << TAMRIXISP_VERSION << "\n";
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help_or_version(argc, argv)) return 0;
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
