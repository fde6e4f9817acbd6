#pragma once
// The machine's serial ports through Win32's communications calls (the Windows build).

#include <windows.h>

#include <memory>
#include <optional>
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
    // Opens COMn as port_opening gives it, and sets link_state. Throws Error with
    // port_failure_text, or with unfit_state_reason when the driver holds the port at other
    // settings than asked (the port gets its own back and is closed then). Closing or
    // destroying the link gives the port its own settings back.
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

// How CreateFileW opens a port for the link.
struct PortOpening {
    std::wstring path;   // \\.\COMn: the device namespace, which COM10 and above need
    DWORD access;        // reading and writing
    DWORD share_mode;    // none: no other program opens the port while we hold it
    DWORD disposition;   // the device exists, or the open fails
    DWORD attributes;    // none: no overlapped calls, the link's reads and writes block
};
// The opening of the port that a user or the system names `name` (COM5, com5, \\.\COM5).
PortOpening port_opening(const std::string& name);

// The device control block the link runs on: the port's own `own` with 230400 baud, 8 data
// bits, even parity checked, one stop bit, no flow control of either kind, no character
// replaced or dropped, and DTR and RTS raised, as Linux raises both at an open (a wired
// board's boot entry starts from there).
DCB link_state(DCB own);

// unfit_line_reason (serial/held_line.hpp) of a port whose driver holds `held` after
// link_state was set: nothing when the link can run on it.
std::optional<std::string> unfit_state_reason(const DCB& held);

// `names` by COM number (COM2 before COM10), other names after them by text, each once.
std::vector<std::string> ordered_port_names(std::vector<std::string> names);

}  // namespace tamrixisp
