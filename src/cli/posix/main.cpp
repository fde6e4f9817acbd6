#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "base/stop_signals.hpp"
#include "base/utf8_locale.hpp"
#include "cli/flasher.hpp"
#include "cli/progress_display.hpp"
#include "serial/qt_serial.hpp"

namespace {

// A descriptor among 0, 1 and 2 that was closed at start would be the next one opened:
// the serial port would become standard output, and the status lines would go down the
// line to the chip. Each missing one is held by /dev/null instead.
void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
}

// Everything that holds a port or the display lives in here, so that it is gone before
// the process ends by a stop signal.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Qt's serial port needs an application object on the thread that uses it.
    QCoreApplication app(argc, argv);
    tamrixisp::QtSerialPorts ports;
    const bool progress = tamrixisp::draws_progress(tamrixisp::stream_end(STDERR_FILENO),
                                                    tamrixisp::stream_end(STDOUT_FILENO), std::getenv("TERM"));
    const auto columns = [] { return tamrixisp::terminal_columns(STDERR_FILENO); };
    return tamrixisp::_main(args, {ports, tamrixisp::system_clock(), std::cout, std::cerr, progress,
                                   &tamrixisp::stop_flag(), columns});
}

}  // namespace

int main(int argc, char** argv) {
    tamrixisp::choose_utf8_character_type();
    hold_standard_descriptors();
    // Output that cannot be written (a reader that went away, a full disk, a terminal that
    // hung up) must not stop a run between the erase and the last block: a closed pipe
    // becomes a failed write, and the streams, which never throw, drop what they cannot
    // write. A hang-up (an ssh session dropped) therefore lets the run go to its end.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // Ctrl-C and SIGTERM stop the run between two exchanges with the chip instead of
    // inside a frame, which would leave the bootloader waiting for the frame's rest.
    tamrixisp::catch_stop_signals();
    const int status = run(argc, argv);
    tamrixisp::reraise_stop_signal();
    return status;
}
