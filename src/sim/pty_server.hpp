#pragma once
// Serves a simulated chip on a pseudo-terminal, in real time, so that the real serial
// layer talks to it like to a USB-serial converter.

#include <string>

#include "sim/chip.hpp"

namespace tamrixisp::sim {

class PtyServer {
public:
    // Creates the pseudo-terminal. Throws std::runtime_error when the system refuses.
    explicit PtyServer(Chip& chip);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The device path a client opens, such as /dev/pts/3.
    const std::string& path() const { return path_; }

    // Relays bytes between the line and the chip until stop_fd becomes readable or the
    // chip vanishes (which hangs the line up). Blocks.
    void serve(int stop_fd);

private:
    void hang_up();

    Chip& chip_;
    int master_ = -1;
    int slave_ = -1;  // held open so that the line never hangs up between clients
    std::string path_;
};

// Seconds on the clock the server stamps the chip's bytes with.
double monotonic_seconds();

}  // namespace tamrixisp::sim
