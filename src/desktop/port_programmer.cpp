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
                                                        double retry_timeout, BootWiring wiring,
                                                        std::vector<SkippedPort>* skipped, const StopFlag* stop) {
    return create<PortProgrammer>(ports, clock, std::move(port), retry_timeout, wiring, skipped, stop);
}

void PortProgrammer::identify() {
    port = _forced_port;
    open_forced_port();
    // Taken after the open, so that a slow open does not eat into the user's retry time.
    const double deadline = clock_.now() + retry_span(_retry_timeout);
    for (;;) {
        auto answer = synchronise();
        if (answer.acknowledged()) return;
        check_line();  // a converter pulled out ends the attempts
        if (clock_.now() >= deadline) {
            note_skipped({port, {}, std::move(answer)});
            close();
            throw Error("No MCU in boot mode found on " + port);
        }
        enter_bootloader();
    }
}

// The first boot entry belongs to the open: lines that cannot be set make the chosen port
// as unusable as one that does not open.
void PortProgrammer::open_forced_port() {
    try {
        open();
        enter_bootloader();
    } catch (const std::exception& error) {
        close();  // a port whose lines failed is open: it is given back before the error
        throw Error("Failed to open " + port + " (" + error.what() + ")");
    }
}

}  // namespace tamrixisp
