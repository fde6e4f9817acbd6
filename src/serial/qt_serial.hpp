#pragma once
// The machine's serial ports through Qt SerialPort.

#include "bootloader/link.hpp"

namespace tamrixisp {

class QtSerialPorts : public SerialPorts {
public:
    // The ports' system locations (/dev/ttyUSB0, not ttyUSB0), in Qt's order; or, when
    // TAMRIXISP_PORTS is set and not empty, the paths it names (serial/port_list.hpp).
    std::vector<std::string> list() override;
    // Opens any terminal device path, pseudo-terminals included, at 230400 8E1.
    std::unique_ptr<SerialLink> open(const std::string& name) override;
};

}  // namespace tamrixisp
