#include "desktop/port_programmer.hpp"

#include <algorithm>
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

void report(const PortProgrammer::OnProgress& on_progress, std::size_t n) {
    if (on_progress) on_progress(n);
}

}  // namespace

std::unique_ptr<PortProgrammer> PortProgrammer::connect(SerialPorts& ports, Clock& clock, std::string port,
                                                        double retry_timeout) {
    return create<PortProgrammer>(ports, clock, std::move(port), retry_timeout);
}

void PortProgrammer::identify() {
    port = _forced_port;
    open_forced_port();
    // Taken after the open, so that a slow open does not eat into the user's retry time.
    const double deadline = clock_.now() + retry_span(_retry_timeout);
    while (!synchronise()) {
        if (clock_.now() >= deadline) {
            close();
            throw Error("No MCU in boot mode found on " + port);
        }
    }
}

void PortProgrammer::open_forced_port() {
    try {
        open();
    } catch (const std::exception& error) {
        throw Error("Failed to open " + port + " (" + error.what() + ")");
    }
}

void PortProgrammer::writeflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                                         const OnProgress& on_progress) {
    write_blocks(addr, data, [&](std::size_t n) { report(on_progress, n); });
}

void PortProgrammer::verifyflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                                          const OnProgress& on_progress) {
    for_each_block(addr, data, [&](std::uint64_t at, std::span<const std::uint8_t> block) {
        if (!std::ranges::equal(readflash(at, block.size()), block)) throw Error("Verification failed");
        report(on_progress, block.size());
    });
}

}  // namespace tamrixisp
