#pragma once
// The desktop flasher's programmer: bound to the one port the user chose, it keeps sending
// the synchronisation byte until the chip answers or a deadline passes, so that the user
// may start a job first and put the chip into boot mode afterwards.

#include <memory>
#include <string>
#include <utility>

#include "bootloader/programmer.hpp"

namespace tamrixisp {

class PortProgrammer : public Programmer {
public:
    // Opens `port` and makes synchronisation attempts back to back, giving up after the
    // first failed one that ends options.retry_timeout seconds or more after the open. An
    // attempt that meets silence sends its second byte before it ends
    // (Programmer::synchronise), so it lasts up to two read time-outs. At least one attempt is
    // made; a negative time acts like 0, an infinite or NaN one never gives up.
    // On a wired board every attempt follows the boot entry sequence (boot_wiring.hpp), so a
    // board attached while the attempts go on is found; a port whose lines cannot be set
    // fails like one that cannot be opened.
    // Throws Error: "Failed to open <port> (<platform text>)" with nothing sent,
    // "No MCU in boot mode found on <port>" with the port closed, or the lost_text of the
    // connection when the line goes away during the attempts;
    // once options.stop is set, the next attempt or exchange throws the stop's Error instead.
    // Before the second, the port and what its last attempt heard are appended to
    // options.skipped.
    static std::unique_ptr<PortProgrammer> connect(SerialPorts& ports, Clock& clock, std::string port,
                                                   const ConnectOptions& options = {});

private:
    friend class Programmer;  // create<PortProgrammer>() constructs it

    PortProgrammer(SerialPorts& ports, Clock& clock, std::string port, const ConnectOptions& options)
        : Programmer(ports, clock, options), _forced_port(std::move(port)), _retry_timeout(options.retry_timeout) {}

    void identify() override;

    const std::string _forced_port;
    const double _retry_timeout;
};

}  // namespace tamrixisp
