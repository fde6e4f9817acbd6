#pragma once
// The machine's serial ports through Win32's communications calls (the Windows build).

#include <memory>
#include <string>
#include <vector>

#include "bootloader/link.hpp"

namespace tamrixisp {

class Win32SerialPorts : public SerialPorts {
public:
    // The COM ports that the registry's SERIALCOMM map and SetupAPI's ports class name, by
    // number (COM2 before COM10); or, when TAMRIXISP_PORTS is set and not empty, the ports
    // it names (serial/port_list.hpp).
    std::vector<std::string> list() override;
    // Opens COMn as \\.\COMn, exclusively, at 230400 8E1 with DTR and RTS raised. Throws
    // Error with port_failure_text. Closing or destroying the link gives the port its own
    // settings back.
    std::unique_ptr<SerialLink> open(const std::string& name) override;
};

// The text of an error that a port call returned (GetLastError): a port held by another
// program (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION) says so as on Linux; any other is
// Windows' own text, without its full stop and line end.
std::string port_failure_text(unsigned long error);

// Why a line in use is lost after a failed call, from its error (GetLastError):
// DEVICE_DISCONNECTED when the device has gone (ERROR_BAD_COMMAND, ERROR_DEVICE_NOT_CONNECTED,
// ERROR_OPERATION_ABORTED, ERROR_ACCESS_DENIED and the like), else Windows' own text.
std::string lost_port_reason(unsigned long error);

// `names` by COM number (COM2 before COM10), other names after them by text, each once.
std::vector<std::string> ordered_port_names(std::vector<std::string> names);

}  // namespace tamrixisp
