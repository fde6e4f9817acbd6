#include <QApplication>
#include <QCommandLineParser>

#include <iostream>

#include "base/stop_signals.hpp"
#include "gui/application.hpp"
#include "gui/isp_gui.hpp"
#include "serial/qt_serial.hpp"
#include "stop_signal_wake.hpp"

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

// The window, until it is closed; a job's worker has ended by then, its port closed.
// SIGTERM (a logout) and SIGINT stop a job as "stop it and quit" does, without asking.
int run_window(int argc, char** argv, const tamrixisp::StopSignalWake& stops) {
    const auto app = tamrixisp::application_on_a_display(argc, argv);
    tamrixisp::QtSerialPorts ports;
    tamrixisp::ISPGui window(ports);
    const auto watch = stops.on_stop([&window] { window.stop_and_quit(); });
    window.show();
    return app->exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help_or_version(argc, argv)) return 0;
    const auto stops = tamrixisp::StopSignalWake::caught();
    if (!stops) return 1;
    const int status = run_window(argc, argv, *stops);
    tamrixisp::reraise_stop_signal();
    return status;
}
