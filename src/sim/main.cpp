// tamrixisp_sim: a simulated chip in boot mode (or in its firmware, with its reset and
// boot-select pins on the modem lines) on a pseudo-terminal. Prints the device path, serves until SIGINT or SIGTERM (or until an injected fault makes it vanish),
// then writes the requested report (with the bytes that crossed the line and how
// late the server was against the model's times) and flash dump.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "sim/pty_server.hpp"

namespace {

int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(stop_pipe[1], &byte, 1);
}

std::uint32_t parse_number(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0)); }

// "dtr", "rts", "!dtr" or "!rts"; nothing for an empty text.
std::optional<tamrixisp::sim::PinLine> parse_pin_line(const std::string& text) {
    using tamrixisp::sim::Line;
    if (text.empty()) return std::nullopt;
    const bool inverted = text[0] == '!';
    const auto name = text.substr(inverted ? 1 : 0);
    if (name != "dtr" && name != "rts") throw std::invalid_argument("a pin's line is dtr, rts, !dtr or !rts: " + text);
    return tamrixisp::sim::PinLine{name == "dtr" ? Line::Dtr : Line::Rts, inverted};
}

const char* mode_name(tamrixisp::sim::Chip::Mode mode) {
    using Mode = tamrixisp::sim::Chip::Mode;
    return mode == Mode::Reset ? "reset" : mode == Mode::Firmware ? "firmware" : "bootloader";
}

// FNV-1a of the bytes, so that two runs' bytes on the line compare without listing them.
std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const auto byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

void write_report(const std::string& path, const tamrixisp::sim::Chip& chip, const tamrixisp::sim::Pacing& pacing) {
    std::ofstream report(path);
    report << "locked=" << (chip.locked() ? 1 : 0) << "\n";
    report << "gos=";
    for (std::size_t i = 0; i < chip.gos().size(); ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%s0x%08x", i ? "," : "", chip.gos()[i]);
        report << text;
    }
    report << "\nhost_bytes=" << chip.host_bytes().size() << "\n";
    report << "host_digest=" << digest(chip.host_bytes()) << "\n";
    // The pins, and what the program did to the lines.
    report << "mode=" << mode_name(chip.mode()) << "\n";
    report << "reset_pin=" << (chip.reset_pin_active() ? 1 : 0) << "\n";
    report << "boot_pin=" << (chip.boot_pin_active() ? 1 : 0) << "\n";
    report << "resets=" << chip.resets() << "\n";
    report << "line_calls=" << chip.line_calls() << "\n";
    // What crossed the line and what the model added, for a bound on the run's time.
    report << "chip_bytes=" << chip.chip_bytes().size() << "\n";
    report << "replies=" << chip.replies() << "\n";
    report << "write_blocks=" << chip.count(tamrixisp::sim::Step::WriteData) << "\n";
    report << "paced_bytes=" << pacing.bytes << "\n";
    report << "lateness_max=" << pacing.max_late << "\n";
    report << "lateness_mean=" << pacing.mean_late() << "\n";
    report << "lateness_waited=" << pacing.waited_late << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamrixisp::sim;
    CLI::App app{"Simulated TAMRIX chip in boot mode, served on a pseudo-terminal"};
    ChipConfig config;
    std::string pid = "0x0430", version = "0x31", report_path, dump_path;
    std::string reset_line, boot_line, lines_socket, firmware_says;
    std::vector<std::string> faults;
    bool basic_erase = false;
    app.add_option("--pid", pid, "product ID, two bytes (default 0x0430)");
    app.add_option("--version", version, "bootloader version byte (default 0x31)");
    app.add_flag("--basic-erase", basic_erase, "offer Erase (0x43) instead of Extended Erase (0x44)");
    app.add_flag("--locked", config.locked, "start read-protected");
    app.add_option("--flash-size", config.flash_size, "flash size in bytes");
    app.add_option("--erase-time", config.erase_time, "seconds a mass erase takes");
    app.add_option("--latency", config.latency, "seconds from a request to its reply");
    app.add_option("--baud", config.baud, "pace the line at this baud rate, 11 bits a byte (default 0: unpaced)");
    app.add_option("--program-time", config.program_time, "seconds each Write Memory block takes to program");
    app.add_option("--usb-latency", config.usb_latency,
                   "hand the chip's bytes over in USB packets of 62 bytes, sent when full or when this many "
                   "seconds have passed since the last packet, like a converter's latency timer (default 0: "
                   "byte by byte)");
    app.add_option("--fault", faults, "step:kind[:nth[:delay]], e.g. WriteData:Nack:1");
    app.add_option("--reset-line", reset_line,
                   "the modem line wired to the reset pin: dtr, rts, or !dtr, !rts for a pin that is active "
                   "while the line is cleared (default: not wired)");
    app.add_option("--boot-line", boot_line,
                   "the modem line wired to the boot-select pin, as --reset-line (default: strapped to boot mode)");
    app.add_flag("--starts-in-firmware", config.starts_in_firmware,
                 "run the firmware until a reset with boot-select active starts the bootloader");
    app.add_option("--startup-time", config.startup_time,
                   "seconds from the release of reset until the bootloader listens (default 0.02)");
    app.add_option("--firmware-says", firmware_says, "what the firmware sends for every byte it receives");
    app.add_flag("--echoes", config.line_echoes, "TX joined to RX: every byte comes straight back, no chip answers");
    app.add_option("--lines", lines_socket,
                   "unix socket to create, on which a client's modem-control calls reach the pins (the test "
                   "interposer's channel)");
    app.add_option("--report", report_path, "file to write locked state and GO addresses to at exit");
    app.add_option("--flash-dump", dump_path, "file to write the flash contents to at exit");
    CLI11_PARSE(app, argc, argv);

    try {
        const auto id = parse_number(pid);
        config.pid = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        config.version = static_cast<std::uint8_t>(parse_number(version));
        config.extended_erase = !basic_erase;
        for (const auto& text : faults) config.faults.push_back(parse_fault(text));
        config.reset_pin = parse_pin_line(reset_line);
        config.boot_pin = parse_pin_line(boot_line);
        config.firmware_says.assign(firmware_says.begin(), firmware_says.end());
    } catch (const std::exception& e) {
        std::cerr << "tamrixisp_sim: " << e.what() << "\n";
        return 2;
    }

    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    Chip chip(config);
    Pacing pacing;
    try {
        PtyServer server(chip, lines_socket);
        std::cout << server.path() << std::endl;
        server.serve(stop_pipe[0]);
        pacing = server.pacing();
    } catch (const std::exception& e) {
        std::cerr << "tamrixisp_sim: " << e.what() << "\n";
        return 1;
    }
    if (!report_path.empty()) write_report(report_path, chip, pacing);
    if (!dump_path.empty()) {
        std::ofstream dump(dump_path, std::ios::binary);
        dump.write(reinterpret_cast<const char*>(chip.flash().data()), static_cast<std::streamsize>(chip.flash().size()));
    }
    return 0;
}
