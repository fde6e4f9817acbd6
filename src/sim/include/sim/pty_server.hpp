#pragma once
// Serves a simulated chip on a pseudo-terminal, in real time, so that the real serial
// layer talks to it like to a USB-serial converter; or on a terminal device that exists
// already, such as the host end of an emulated UART.

#include <string>

#include "base/unique_fd.hpp"
#include "sim/chip.hpp"

namespace tamrixisp::sim {

// How late the server put the chip's bytes on the line against the times the chip gave them:
// the simulator's own share of a measured run, kept apart from the flasher's.
struct Pacing {
    std::size_t bytes = 0;
    double max_late = 0;    // seconds
    double total_late = 0;  // seconds
    // A client that takes turns waits for the last byte before it sends again: the lateness
    // of those bytes, summed, is what the server added to the client's wall time.
    double waited_late = 0;
    double last_late = 0;
    bool sent_since_request = false;

    void record(double late);
    void request_arrived();
    double mean_late() const { return bytes ? total_late / static_cast<double>(bytes) : 0.0; }
};

class PtyServer {
public:
    // A terminal device that exists already, to serve on instead of a new pseudo-terminal.
    struct Device {
        std::string path;
    };

    // Creates the pseudo-terminal and, given `lines_socket`, a unix socket at that path on
    // which a client's modem-control calls reach the chip's pins (serve_line_change). Throws
    // Error when the system refuses.
    explicit PtyServer(Chip& chip, const std::string& lines_socket = {});
    // Serves on `device` instead (raw from here on, its speed kept, what waited in its input
    // dropped). Throws Error when it cannot be opened.
    PtyServer(Chip& chip, const Device& device, const std::string& lines_socket = {});
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The device path a client opens, such as /dev/pts/3.
    const std::string& path() const { return path_; }

    // Relays bytes between the line and the chip until stop_fd becomes readable, the chip
    // vanishes (which hangs the line up), or a device served on hangs up (a USB gadget
    // unbound, an emulator gone). Once the chip stalls, the line takes no more of the
    // client's bytes: a pseudo-terminal's output is stopped as flow control stops it. Blocks.
    void serve(int stop_fd);

    const Pacing& pacing() const { return pacing_; }
    // The line's settings as the terminal driver held them when the first byte came in, such
    // as "230400 8N1 none" (speed, data bits, parity, stop bits, flow control); empty when
    // nothing came. On a pseudo-terminal these are the settings its far end asked for, apart
    // from the parity, which its driver never keeps.
    const std::string& line_at_first_byte() const { return line_at_first_byte_; }

private:
    double wake_time() const;
    void send_due();
    void send_bytes_due();
    // False once the line has hung up.
    bool take_input(std::vector<std::uint8_t>& buffer);
    void stop_taking_input();
    void serve_line_change();
    void hang_up();

    Chip& chip_;
    UniqueFd lines_;  // the listening socket for modem-line changes, if any
    UniqueFd line_;   // the end the chip reads and writes: a pseudo-terminal's master or a device
    UniqueFd slave_;  // held open so that the line never hangs up between clients
    std::string path_;
    Pacing pacing_;
    std::string line_at_first_byte_;
    bool input_stopped_ = false;
};

// Seconds on the clock the server stamps the chip's bytes with.
double monotonic_seconds();

}  // namespace tamrixisp::sim
