// tamrixisp_sim: a simulated chip in boot mode (or in its firmware, with its reset and
// boot-select pins on the modem lines) on a pseudo-terminal. Prints the device path, serves until SIGINT or SIGTERM (or until an injected fault makes it vanish),
// then writes the requested report (with the bytes that crossed the line and how
// late the server was against the model's times) and flash dump.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "sim/pty_server.hpp"

namespace {

using tamrixisp::sim::Step;
using tamrixisp::sim::StepAt;

int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(stop_pipe[1], &byte, 1);
}

// 0x0430 for the product ID (4 digits), 0x31 for the version byte (2).
std::string hex_text(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The checks of the numbers, which say what a refused value was to be (CLI11's own Range
// would name the whole range of a double). Each is read as CLI11 then converts it.
CLI::Validator whole_number_up_to(unsigned long max, int digits) {
    return {[max, digits](const std::string& text) {
                char* end = nullptr;
                errno = 0;
                const auto value = std::strtoul(text.c_str(), &end, 0);
                const bool read = !text.empty() && text[0] != '-' && *end == '\0' && errno == 0;
                return read && value <= max ? std::string()
                                            : text + " is not a whole number from 0 to " + hex_text(max, digits);
            },
            ""};
}

// `what` is the value's kind: "a number of seconds", "a baud rate".
CLI::Validator at_least_zero(const std::string& what) {
    return {[what](const std::string& text) {
                double value = 0;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
                const bool read = error == std::errc() && end == text.data() + text.size();
                return read && value >= 0 ? std::string() : text + " is not " + what + ", 0 or more";
            },
            ""};
}

// A fault or a step that cannot be read is refused like any value CLI11 refuses, after the
// option's name.
template <class Parse>
auto read_as_option(Parse parse, const std::string& text) {
    try {
        return parse(text);
    } catch (const tamrixisp::Error& error) {
        throw CLI::ValidationError(error.what());
    }
}

// Prints "step:nth" for each of `wanted` as the chip answers it.
std::function<void(Step, int)> notifier(std::vector<std::pair<StepAt, std::string>> wanted) {
    if (wanted.empty()) return {};
    return [wanted = std::move(wanted)](Step step, int nth) {
        for (const auto& [at, text] : wanted)
            if (at.step == step && at.nth == nth) std::cout << text << std::endl;
    };
}

// Parses the command line; returns an exit status when the program ends here: 0 after the
// help, 2 with the usage line and the reason for an option or value refused, as the flasher.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.get_name() << " " << TAMRIXISP_VERSION << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << CLI::Formatter().make_usage(&app, app.get_name()) << app.get_name()
                  << ": error: " << error.what() << std::endl;
        return 2;
    }
    return std::nullopt;
}

// "dtr", "rts", "!dtr" or "!rts"; nothing for an empty text.
std::optional<tamrixisp::sim::PinLine> parse_pin_line(const std::string& text) {
    using tamrixisp::sim::Line;
    if (text.empty()) return std::nullopt;
    const bool inverted = text[0] == '!';
    const auto name = text.substr(inverted ? 1 : 0);
    if (name != "dtr" && name != "rts") throw tamrixisp::Error("a pin's line is dtr, rts, !dtr or !rts, not " + text);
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

void write_report(const std::string& path, const tamrixisp::sim::Chip& chip, const tamrixisp::sim::Pacing& pacing,
                  const std::string& line) {
    std::ofstream report(path);
    report << "locked=" << (chip.locked() ? 1 : 0) << "\n";
    report << "gos=";
    for (std::size_t i = 0; i < chip.gos().size(); ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%s0x%08x", i ? "," : "", chip.gos()[i]);
        report << text;
    }
    // CLOCK_MONOTONIC, which another process of this machine reads too: a benchmark times
    // a run from its own start to GO on the wire.
    report << "\ngo_seconds=";
    for (std::size_t i = 0; i < chip.go_times().size(); ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "%s%.9f", i ? "," : "", chip.go_times()[i]);
        report << text;
    }
    // Whether the host left the bootloader waiting for a new command, not for a frame's rest.
    report << "\nframes_whole=" << (chip.between_frames() ? 1 : 0);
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
    // What the far end had set when its first byte came (the parity is lost on a pseudo-terminal).
    report << "line=" << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamrixisp::sim;
    CLI::App app{"Simulated TAMRIX chip in boot mode, served on a pseudo-terminal", "tamrixisp_sim"};
    app.option_defaults()->always_capture_default();
    ChipConfig config;
    unsigned pid = config.pid[0] << 8 | config.pid[1], bootloader_version = config.version;
    std::string report_path, dump_path, attach;
    std::vector<std::string> faults, notice_texts;
    std::vector<std::pair<StepAt, std::string>> notices;
    std::string reset_line_text, boot_line_text, lines_socket, firmware_says;
    bool basic_erase = false;
    const auto seconds = at_least_zero("a number of seconds");
    app.add_option("--pid", pid, "product ID, two bytes")
        ->check(whole_number_up_to(0xFFFF, 4))
        ->default_str(hex_text(pid, 4));
    app.set_version_flag("--version", TAMRIXISP_VERSION, "print the program's version and exit");
    app.add_option("--bootloader-version", bootloader_version, "bootloader version byte")
        ->check(whole_number_up_to(0xFF, 2))
        ->default_str(hex_text(bootloader_version, 2));
    app.add_flag("--basic-erase", basic_erase, "offer Erase (0x43) instead of Extended Erase (0x44)");
    app.add_flag("--locked", config.locked, "start read-protected");
    app.add_option("--flash-size", config.flash_size, "flash size in bytes");
    app.add_option("--erase-time", config.erase_time, "seconds a mass erase takes")->check(seconds);
    app.add_option("--latency", config.latency, "seconds from a request to its reply")->check(seconds);
    app.add_option("--baud", config.baud, "pace the line at this baud rate, 11 bits a byte (0: unpaced)")
        ->check(at_least_zero("a baud rate"));
    app.add_option("--program-time", config.program_time, "seconds each Write Memory block takes to program")
        ->check(seconds);
    app.add_option("--usb-latency", config.usb_latency,
                   "hand the chip's bytes over in USB packets of 62 bytes, sent when full or when this many "
                   "seconds have passed since the last packet, like a converter's latency timer (0: byte by byte)")
        ->check(seconds);
    app.add_option("--fault", faults, "step:kind[:nth[:delay]], e.g. WriteData:Nack:1 (repeatable; none by default)")
        ->default_str("")
        ->each([&](const std::string& text) { config.faults.push_back(read_as_option(parse_fault, text)); });
    app.add_option("--notify", notice_texts,
                   "step:nth, e.g. WriteData:3: print the line \"step:nth\" on standard output as the chip "
                   "answers that occurrence of the step (counted from 0; repeatable; none by default)")
        ->default_str("")
        ->each([&](const std::string& text) { notices.emplace_back(read_as_option(parse_step_at, text), text); });
    app.add_option("--attach", attach,
                   "serve on this existing terminal device (the host end of an emulator's UART, say) instead "
                   "of a new pseudo-terminal (none by default)");
    app.add_option("--reset-line", reset_line_text,
                   "the modem line wired to the reset pin: dtr, rts, or !dtr, !rts for a pin that is active "
                   "while the line is cleared (not wired by default)")
        ->each([&](const std::string& text) { config.reset_pin = read_as_option(parse_pin_line, text); });
    app.add_option("--boot-line", boot_line_text,
                   "the modem line wired to the boot-select pin, as --reset-line (strapped to boot mode by default)")
        ->each([&](const std::string& text) { config.boot_pin = read_as_option(parse_pin_line, text); });
    app.add_flag("--starts-in-firmware", config.starts_in_firmware,
                 "run the firmware until a reset with boot-select active starts the bootloader");
    app.add_option("--startup-time", config.startup_time,
                   "seconds from the release of reset until the bootloader listens")
        ->check(seconds);
    app.add_option("--firmware-says", firmware_says, "what the firmware sends for every byte it receives (nothing by default)");
    app.add_flag("--echoes", config.line_echoes, "TX joined to RX: every byte comes straight back, no chip answers");
    app.add_option("--lines", lines_socket,
                   "unix socket to create, on which a client's modem-control calls reach the pins (the test "
                   "interposer's channel; none by default)");
    app.add_option("--report", report_path,
                   "file to write locked state and GO addresses to at exit (none by default)");
    app.add_option("--flash-dump", dump_path, "file to write the flash contents to at exit (none by default)");
    if (const auto status = parse(app, argc, argv)) return *status;
    config.pid = {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid)};
    config.version = static_cast<std::uint8_t>(bootloader_version);
    config.extended_erase = !basic_erase;
    config.on_step = notifier(std::move(notices));
    config.firmware_says.assign(firmware_says.begin(), firmware_says.end());

    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    Chip chip(config);
    Pacing pacing;
    std::string line;
    try {
        auto server = attach.empty() ? std::make_unique<PtyServer>(chip, lines_socket)
                                    : std::make_unique<PtyServer>(chip, PtyServer::Device{attach}, lines_socket);
        std::cout << server->path() << std::endl;
        server->serve(stop_pipe[0]);
        pacing = server->pacing();
        line = server->line_at_first_byte();
    } catch (const std::exception& e) {
        std::cerr << "tamrixisp_sim: " << e.what() << "\n";
        return 1;
    }
    if (!report_path.empty()) write_report(report_path, chip, pacing, line);
    if (!dump_path.empty()) {
        std::ofstream dump(dump_path, std::ios::binary);
        dump.write(reinterpret_cast<const char*>(chip.flash().data()), static_cast<std::streamsize>(chip.flash().size()));
    }
    return 0;
}
