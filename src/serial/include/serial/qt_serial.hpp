#pragma once
// The machine's serial ports through Qt SerialPort.

#include <string>

#include <QSerialPort>
#include <QString>

#include "bootloader/link.hpp"

namespace tamrixisp {

class QtSerialPorts : public SerialPorts {
public:
    // The ports' system locations (/dev/ttyUSB0, not ttyUSB0), in Qt's order; or, when
    // TAMRIXISP_PORTS is set and not empty, the paths it names (serial/port_list.hpp).
    std::vector<std::string> list() override;
    // Opens any terminal device path, pseudo-terminals included, at 230400 8E1. Throws
    // Error with open_failure_text. Closing or destroying the link undoes what opening
    // changed in the driver.
    std::unique_ptr<SerialLink> open(const std::string& name) override;
};

// The text of the Error that opening a port raises, from Qt's error and its text: a denied
// device and a held one (exclusive, or under Qt's lock file) say what to do about it, any
// other failure is Qt's own text.
std::string open_failure_text(QSerialPort::SerialPortError error, const QString& text);

}  // namespace tamrixisp
