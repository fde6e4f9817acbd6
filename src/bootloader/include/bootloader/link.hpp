#pragma once
// The byte transport under the protocol: a real serial port or a simulated chip.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamrixisp {

// The adapter's modem-control outputs, which boards wire to the chip's reset and
// boot-select pins.
enum class ModemLine { Dtr, Rts };

// The reason of a line lost because its device went away: a converter pulled out or reset,
// the far end of a pseudo-terminal closed.
inline constexpr const char* DEVICE_DISCONNECTED = "the device was disconnected";

// An open serial line at 230400 baud, 8E1, no flow control.
//
// A failure of the port in use (a read, a write or a discard that fails) is not thrown: the
// line is lost, lost() says why from then on, and every operation returns at once, doing
// nothing (a read with what it had), so that the one who drives the line says what the loss
// cut short. A line that is lost stays lost; close() gives back what it can, quietly.
class SerialLink {
public:
    virtual ~SerialLink() = default;

    // Blocks until every byte is handed to the port, or the line is lost.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Returns as soon as n bytes are there, else after 1 second for the whole call with
    // what arrived (possibly nothing), or as the line is lost.
    virtual std::vector<std::uint8_t> read(std::size_t n) = 0;
    // Returns at once with up to n bytes that have arrived and were not read yet, possibly
    // none.
    virtual std::vector<std::uint8_t> read_waiting(std::size_t n) = 0;
    // Drops bytes that arrived and were not read yet.
    virtual void discard_input() = 0;
    // Asserts (sets its bit in the port's modem-control bits) or clears one output line;
    // returns when the driver has done it, or as the line is lost. Throws Error naming the
    // line, with the platform's text, where the port has no such line (a pseudo-terminal) or
    // refuses it otherwise.
    virtual void set_line(ModemLine line, bool asserted) = 0;
    // From now on the close leaves DTR and RTS as they are, where the system would drop
    // them at the last close. Throws Error when the port refuses.
    virtual void keep_lines_at_close() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Why the line is lost: DEVICE_DISCONNECTED when its device went away, else the system's
    // own text of the failure. Nothing while the line works.
    virtual std::optional<std::string> lost() const = 0;
};

// The serial ports of the machine, or a stand-in for them.
//
// list() may run on one thread while a link that open() gave runs on another: the window
// lists the ports on its user-interface thread (Refresh) while a job's worker holds the port
// it opened. Both backends allow it (Qt's lists through udev, Win32's through the registry
// and SetupAPI, neither sharing state with an open port), and are tested for it; a
// stand-in must allow it too. open() and the links it gives are used by one thread at a time.
class SerialPorts {
public:
    virtual ~SerialPorts() = default;

    // Device names (system locations such as /dev/ttyUSB0) in the platform's order.
    virtual std::vector<std::string> list() = 0;
    // Opens a port with the link settings. Throws Error with the platform's text.
    virtual std::unique_ptr<SerialLink> open(const std::string& name) = 0;
};

}  // namespace tamrixisp
