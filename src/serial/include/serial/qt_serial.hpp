#pragma once
// The machine's serial ports through Qt SerialPort.

#include <optional>
#include <string>

#include <termios.h>

#include "bootloader/link.hpp"
#include "serial/held_line.hpp"

namespace tamrixisp {

class QtSerialPorts : public SerialPorts {
public:
    // The ports' system locations (/dev/ttyUSB0, not ttyUSB0), in Qt's order; or, when
    // TAMRIXISP_PORTS is set and not empty, the paths it names (serial/port_list.hpp).
    std::vector<std::string> list() override;
    // Opens any terminal device path, pseudo-terminals included, at 230400 8E1. Throws
    // Error with open_failure_text, or with unfit_line_reason when the driver holds the port
    // at other settings than asked (the port is closed again then). Closing or destroying the
    // link undoes what opening changed in the driver.
    std::unique_ptr<SerialLink> open(const std::string& name) override;
};

// The text of the Error that opening a port raises, from the system's error number (errno)
// of the open: a denied device and a held one (exclusive, locked by another flasher, or under
// Qt's lock file: EBUSY) say what to do about it, any other is the system's text.
std::string open_failure_text(int error);

// Why a line in use is lost after a failed read, write or discard, from the system's error
// number of the failure (0: none, as for the end of file of a hung-up line) and whether the
// line has hung up: DEVICE_DISCONNECTED when its device has gone (ENODEV, ENXIO, EIO, a
// hang-up, an end of file), else the system's own text.
std::string lost_line_reason(int error, bool hung_up);

// unfit_line_reason (serial/held_line.hpp) of a port whose driver holds `line` after our
// open: nothing when the link can run on it.
std::optional<std::string> unfit_line_reason(const termios& line);

}  // namespace tamrixisp
