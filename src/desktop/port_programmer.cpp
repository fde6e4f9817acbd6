#include "desktop/port_programmer.hpp"

#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace tamrixisp {
namespace {

// A NaN deadline would never be reached either, but only because every comparison with it
// is false; turning it into infinity makes "never" a decision. A negative time needs no
// such care: the deadline is compared only after an attempt, and it has passed by then.
double retry_span(double retry_timeout) {
    return std::isnan(retry_timeout) ? std::numeric_limits<double>::infinity() : retry_timeout;
}

}  // namespace

std::unique_ptr<PortProgrammer> PortProgrammer::connect(SerialPorts& ports, Clock& clock, std::string port,
                                                        const ConnectOptions& options) {
    return create<PortProgrammer>(ports, clock, std::move(port), options);
}

void PortProgrammer::identify() {
    port = _forced_port;
    if (const auto why = open_port()) throw Error("Failed to open " + port + " (" + *why + ")");
    // Taken after the open, so that a slow open does not eat into the user's retry time.
    const double deadline = clock_.now() + retry_span(_retry_timeout);
    for (;;) {
        auto answer = synchronise();
        if (answer.found()) return;
        check_line();  // a converter pulled out ends the attempts
        if (clock_.now() >= deadline) {
            note_skipped({port, {}, std::move(answer)});
            close();
            throw Error("No MCU in boot mode found on " + port);
        }
        enter_bootloader();
    }
}

}  // namespace tamrixisp
