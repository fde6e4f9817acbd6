// The shipped command-line flasher on the Linux kernel's own serial drivers, in a small QEMU
// guest, one simulated chip per scenario. Three links, each on a boot of its own (so that
// discovery finds one port, or, on the gadget, the one it must pass over):
//
//   UartVm:      tamrixisp -> 8250 driver -> emulated 16550A (isa-serial)
//   ConverterVm: tamrixisp -> ftdi_sio over usbserial -> emulated USB converter (usb-serial
//                on qemu-xhci), the most common kind of converter, as /dev/ttyUSB0
//   host:        QEMU's serial character device -> pseudo-terminal -> tamrixisp_sim --attach
//   GadgetVm:    tamrixisp -> cdc-acm (/dev/ttyACM0) -> the software host controller
//                (dummy_hcd) -> a CDC-ACM gadget made with configfs (/dev/ttyGS0) ->
//                tamrixisp_sim --attach, all in the guest: a board's own USB bridge as the
//                kernel serves it
//
// The guest's console is a virtio console (hvc0), so that discovery in the guest meets no
// console on the chip's port and QEMU's trace events of it are the chip's alone. The host
// sends one shell command line at a time over that console and reads back its labelled
// output (see tests/vm/guest-init.sh); one boot runs every scenario of a link.
//
// What QEMU passes on to the host side, and so what this proves and what it cannot:
// - The guest driver's line settings reach QEMU's 16550A model (its divisor latch and line
//   control register, traced as serial_update_parameters with the UART's clock, the isa-serial
//   baudbase) and QEMU applies speed, data bits and stop bits to the host terminal with
//   tcsetattr. A pseudo-terminal then drops the parity, so the host end shows 8N1; even parity
//   is seen in the guest's driver and in QEMU's trace only.
// - QEMU forwards bytes, not bits: no parity bit, no framing, no pacing. A byte the guest
//   writes reaches the host as fast as the emulated UART's transmit register is emptied, which
//   QEMU does at once, not after 11 bit times at the set speed; bytes from the host are held
//   only by the 16-byte receive FIFO the guest drains. So timing, overruns and a real wire's
//   parity errors are not tested here; the simulated chip's own --baud pacing is the model
//   of those elsewhere.
// - What is real: the kernel's tty layer and 8250 driver between the flasher and the UART,
//   with its termios handling (a speed the UART's clock cannot make is replaced by another,
//   without an error), its TIOCGSERIAL/TIOCSSERIAL flags (low latency, baud_base), its
//   exclusive mode and locks, and device discovery through sysfs.
//
// The USB converter, likewise (QEMU's trace of usb_serial_set_*, and its capture of the bus,
// usb-serial's pcap, which holds every request of the driver in order among the bytes sent):
// - Honoured: the line settings the driver sends (parity E, 8 data bits, 1 stop bit, and the
//   divisor for 230400, which makes 230769 baud as on the real chip; QEMU gives the host
//   terminal the nearest speed it has, 230400); bytes both ways; the latency-timer and
//   modem-control requests, which the capture shows as the driver sent them; a pull-out
//   through QEMU's monitor (device_del), which the guest's USB stack sees as a disconnect.
// - Not honoured: the model hands the chip's bytes over at the next poll of the host
//   controller whatever the latency timer says, so a timer of 1 ms or 16 ms changes no
//   timing here; it reports 0 as the timer's value where a real converter reports 16 (the
//   setup sets 16, so that "given back" is not "left at 0"); it stores flow control without
//   acting on it; and a pseudo-terminal carries no modem lines, so the chip on the host end
//   sees no pin move: the requests in the capture are what is judged.
// - So this proves the path through usbserial and the converter's driver: the requests our
//   termios, low-latency flag and modem-control calls become, in their order among the bytes
//   sent; discovery of a USB device's port through sysfs with no udev; exclusive open and
//   locks on a tty that can vanish; and the run's end when it does. It cannot show a real
//   converter's timing, whose packets leave when full or when its latency timer runs out: the
//   simulated chip's --usb-latency and the benchmark's converter rows model that. Nor can it
//   show what a board's pins do at the close: the kernel drops both lines there itself where
//   HUPCL is set, which on a board would hide whether our boot-select release came first;
//   the capture shows our release as a request of its own, after GO and before the close's.
//
// The gadget, likewise (usbmon's text capture of the bus in the guest):
// - Real: the kernel's cdc-acm driver between the flasher and the bus, and so the requests
//   our settings become: SET_LINE_CODING for the line (the capture shows 230400 baud, even
//   parity, 8 data bits, 1 stop bit), SET_CONTROL_LINE_STATE for DTR and RTS (sent at every
//   open and close, and otherwise only when the lines change), the bytes in bulk writes;
//   discovery of an ACM port through sysfs; a cut (the gadget unbound from the controller),
//   which hangs the line up; and a device that takes nothing (the gadget bound but its tty not
//   opened), whose writes the driver holds in URBs that never complete.
// - Not real: the gadget's side sees neither the line settings nor the modem lines (its tty
//   keeps no settings, and TIOCMGET fails on it), so those are judged on the bus; a bridge's
//   firmware and its UART, with its own timing, are not there at all. cdc-acm accepts the
//   low-latency flag and does not keep it: the line read while held shows it off.
//
// A missing tool (QEMU, busybox, cpio, the unpacked kernel and its modules.alias from
// scripts/install-deps.sh) fails the test. KVM is used where it boots the guest, plain
// emulation otherwise.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"
#include "vm/usb_capture.hpp"

extern char** environ;

namespace tamrixisp::testing {
namespace {

namespace fs = std::filesystem;

// The UART's clock, as on boards with a 14.7456 MHz crystal: 14745600 / 16 = 921600 baud,
// a divisor of 4 for the link's 230400. A PC's stock 115200 cannot make the link's speed.
constexpr int FAST_BAUD_BASE = 921600;
constexpr int PC_BAUD_BASE = 115200;
// Plain emulation boots the guest in some 13 s on an idle machine, 15 s beside other work;
// this allows a machine ten times slower and busy.
constexpr double BOOT_SECONDS = 240;
constexpr double COMMAND_SECONDS = 120;
// A scenario takes a few seconds under emulation; this allows a slow and busy machine.
constexpr double SCENARIO_SECONDS = 90;
constexpr int BIG_IMAGE = 16 * 1024;  // some 0.7 s each way on a line paced at 230400 baud
// The converter's port appears within a second of the guest's start, once its driver has
// bound to it; the rest is room for a slow machine.
constexpr int CONVERTER_APPEARS_SECONDS = 10;
// A run that loses its converter ends at once: the next read or write fails. The margin is
// for a slow machine's emulation, not for a time-out of the flasher's.
constexpr double PULLED_OUT_SECONDS = 10;
const std::string CONVERTER = "/dev/ttyUSB0";
const std::string CONVERTER_ID = "converter";  // QEMU's name for the device, as device_del takes it
const std::string GADGET_PORT = "/dev/ttyACM0";

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string find_program(const std::string& name) {
    for (const auto& dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return std::string(dir) + "/" + name;
    throw std::runtime_error(name + " is missing: run scripts/install-deps.sh");
}

// A child process, killed and reaped when its owner goes, so that no error path leaves it.
class Child {
public:
    Child(std::vector<std::string> argv, posix_spawn_file_actions_t* actions) {
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        if (::posix_spawn(&pid_, pointers[0], actions, nullptr, pointers.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the child has ended within `seconds`; nothing if it still runs.
    std::optional<int> wait_for(double seconds) {
        const double end = now_seconds() + seconds;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        } while (now_seconds() < end);
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// What the guest is built and booted from.
struct GuestFiles {
    std::string kernel;
    std::string initramfs;
};

GuestFiles build_guest(const TempDir& dir) {
    for (const auto& tool : {"busybox", "cpio", "qemu-system-x86_64"}) find_program(tool);
    const fs::path kernel_root = TAMRIXISP_VM_KERNEL_ROOT;
    std::string kernel;
    if (fs::is_directory(kernel_root / "boot"))
        for (const auto& entry : fs::directory_iterator(kernel_root / "boot"))
            if (entry.path().filename().string().starts_with("vmlinuz-")) kernel = entry.path();
    if (kernel.empty())
        throw std::runtime_error("no kernel unpacked under " + kernel_root.string() + ": run scripts/install-deps.sh");

    const auto data = dir.path("data");
    fs::create_directory(data);
    std::ofstream(data + "/app.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pattern(1000).data()), 1000);
    std::ofstream(data + "/big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pattern(BIG_IMAGE).data()), BIG_IMAGE);
    std::ofstream(data + "/app.hex") << hex_text({{ST_FLASH_ADDR, pattern(300, 3)}, {ST_FLASH_ADDR + 0x10000, pattern(40, 4)}});
    // The HEX file's segments, for the guest to compare the flash of the chip it runs with.
    for (const auto& [name, bytes] : {std::pair{"/segment1.bin", pattern(300, 3)}, std::pair{"/segment2.bin", pattern(40, 4)}})
        std::ofstream(data + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const auto initramfs = dir.path("initramfs.cpio");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Child build({TAMRIXISP_VM_BUILD_INITRAMFS, initramfs, kernel_root.string(), TAMRIXISP_VM_GUEST_INIT, data,
                 TAMRIXISP_CLI_PATH, TAMRIXISP_UART_TOOL_PATH, TAMRIXISP_SIM_PATH},
                &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (build.wait_for(300) != 0) throw std::runtime_error("building the initramfs failed");
    return {kernel, initramfs};
}

// The host end of the emulated UART: a pseudo-terminal whose master QEMU holds as its serial
// device (so that QEMU's tcsetattr reaches the terminal's settings) and whose slave side each
// scenario's simulated chip attaches to. The test holds the slave side too, so that the line
// never hangs up between two chips.
class HostLine {
public:
    HostLine() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
        if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ::ptsname(master_.get());
        slave_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!slave_) throw std::runtime_error("cannot open " + path_);
    }
    int master() const { return master_.get(); }
    const std::string& path() const { return path_; }

private:
    UniqueFd master_;  // inherited by QEMU, no close-on-exec
    UniqueFd slave_;
    std::string path_;
};

// How the chip's line reaches the guest: QEMU's device on the host line (character device
// "chip"), the port the guest's driver makes of it, and what QEMU traces of it.
struct Link {
    std::string port;                     // the guest's device, as the scenarios name it
    std::vector<std::string> qemu_args;   // the device and what it hangs on
    std::string kernel_args;              // for the driver, on the guest's command line
    std::vector<std::string> traced;      // QEMU's trace events of the device
    std::vector<std::string> link_traced;  // trace texts that together show the link's settings
    std::string setup;                    // the guest's command line before the first scenario
    bool captured = false;  // the device (the last of qemu_args) records its USB traffic
};

// The booted guest and its console.
class Guest {
public:
    Guest(const GuestFiles& files, const HostLine& line, const std::string& accel, const TempDir& dir, const Link& link)
        : trace_(dir.path("trace-" + accel)),
          errors_(dir.path("qemu-" + accel + ".err")),
          monitor_(dir.path("monitor-" + accel)),
          capture_(link.captured ? dir.path("usb-" + accel + ".pcap") : "") {
        int to_guest[2], from_guest[2];
        if (::pipe2(to_guest, O_CLOEXEC) != 0 || ::pipe2(from_guest, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        UniqueFd in_read(to_guest[0]), out_write(from_guest[1]);
        input_ = UniqueFd(to_guest[1]);
        output_ = UniqueFd(from_guest[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, line.master(), 3);
        std::vector<std::string> args{
            find_program("qemu-system-x86_64"), "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-m", "512", "-accel", accel, "-kernel", files.kernel, "-initrd", files.initramfs,
            // no_timer_check: a slow emulated CPU can fail the kernel's timer interrupt check,
            // which then panics.
            "-append", "console=hvc0 loglevel=1 panic=-1 no_timer_check " + link.kernel_args,
            // The console: virtio, on QEMU's standard streams.
            "-chardev", "stdio,id=console,signal=off", "-device", "virtio-serial-pci", "-device",
            "virtconsole,chardev=console",
            // The chip's line, the guest's only serial port, on the host pseudo-terminal (descriptor 3).
            "-add-fd", "fd=3,set=1", "-chardev", "serial,id=chip,path=/dev/fdset/1",
            // The monitor, through which the host pulls a device out.
            "-monitor", "unix:" + monitor_ + ",server=on,wait=off"};
        args.insert(args.end(), link.qemu_args.begin(), link.qemu_args.end());
        if (link.captured) args.back() += ",pcap=" + capture_;
        for (const auto& event : link.traced)
            args.insert(args.end(), {"-trace", "enable=" + event + ",file=" + trace_});
        qemu_ = std::make_unique<Child>(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Guest() {
        if (!ready_ || ended_) return;  // a guest that never booted has no one to power it off
        const char quit[] = "quit\n";
        [[maybe_unused]] const auto written = ::write(input_.get(), quit, sizeof quit - 1);
        qemu_->wait_for(30);  // then the child's owner kills it
    }

    // Whether the guest said it is ready within `seconds`.
    bool ready(double seconds) {
        const double end = now_seconds() + seconds;
        while (auto line = next_line(end))
            if (*line == "@@ready") return ready_ = true;
        return false;
    }

    // QEMU has ended: the guest can no longer become ready.
    bool ended() const { return ended_; }
    // How QEMU ended, once it has: 0 for a guest that powered off or reset (a panic resets).
    std::string how_qemu_ended() {
        const auto status = qemu_->wait_for(10);
        return status ? "QEMU's exit status " + std::to_string(*status) : "QEMU still running";
    }

    // The guest's kernel has reached its UART driver, which probes the line control register
    // (the firmware before it touches the interrupt enable register alone).
    bool kernel_reached_the_uart() const { return trace().find("serial_write write addr 0x03 ") != std::string::npos; }

    // What QEMU wrote to its error stream.
    std::string errors() const { return read_file(errors_); }

    // Runs a shell command line in the guest; returns its output lines, the last one
    // "@@end STATUS". Throws when the guest does not end it in time.
    std::vector<std::string> run(const std::string& command) {
        send(command);
        return finish(command);
    }

    // Writes one line to the guest's console: a command line, or a line that a running
    // command reads.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the guest's console is gone");
    }

    // The output of the command line sent last, as run() returns it. Throws, naming `what`
    // (the scenario, or the setup) and the command, when the guest does not end it within
    // `seconds`.
    std::vector<std::string> finish(const std::string& command, const std::string& what = "the guest",
                                    double seconds = COMMAND_SECONDS) {
        std::vector<std::string> lines;
        const double end = now_seconds() + seconds;
        while (auto line = next_line(end)) {
            lines.push_back(*line);
            if (line->starts_with("@@end ")) return lines;
        }
        std::string said;
        for (const auto& line : lines) said += "\n  " + line;
        throw std::runtime_error(what + ": the guest did not end its command within " +
                                 std::to_string(static_cast<int>(seconds + 0.5)) + " s: " + command + said);
    }

    // The whole trace so far, and its part after the first `from` bytes.
    std::string trace(std::size_t from = 0) const { return read_file(trace_).substr(from); }

    // What the USB device submitted so far, for a link that records it; nothing otherwise.
    std::vector<UsbSubmission> captured() const {
        return capture_.empty() ? std::vector<UsbSubmission>{} : read_usb_capture(capture_);
    }

    // Gives QEMU's monitor one command, such as "device_del converter", and waits until the
    // monitor has carried it out (its prompt comes again).
    void monitor(const std::string& command) const {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        monitor_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot reach QEMU's monitor at " + monitor_);
        const std::string text = command + "\n";
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("QEMU's monitor took no command");
        // The monitor greets with its prompt and prompts again once the command is carried out.
        std::string said;
        const auto prompts = [&said] {
            int count = 0;
            for (auto at = said.find("(qemu) "); at != std::string::npos; at = said.find("(qemu) ", at + 1)) ++count;
            return count;
        };
        const double end = now_seconds() + COMMAND_SECONDS;
        while (prompts() < 2) {
            if (now_seconds() >= end) throw std::runtime_error("QEMU's monitor did not finish: " + command);
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char chunk[1024];
            const auto n = ::read(fd.get(), chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("QEMU's monitor went away during: " + command);
            said.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::optional<std::string> next_line(double end) {
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                auto line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            const double left = end - now_seconds();
            if (left <= 0) return std::nullopt;
            pollfd fd{output_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char chunk[4096];
            const auto n = ::read(output_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string trace_, errors_, monitor_, capture_;
    UniqueFd input_, output_;
    std::string buffered_;
    bool ready_ = false;
    bool ended_ = false;
    std::unique_ptr<Child> qemu_;
};

// A scenario's output, labelled lines as tests/vm/guest-init.sh prints them; what the
// driver did to the line, as line_writes() and converter_requests() give it.
using Lines = std::vector<std::string>;

// Marks in the bytes the flasher sends, one byte at a time: "sync" at the first 0x7F, "go
// 08000000" once the GO command (0x21 0xDE) and its address are sent.
class SentMarks {
public:
    void sent(int byte, Lines& marks) {
        if (byte == 0x7F && !synced_) marks.push_back("sync");
        synced_ = synced_ || byte == 0x7F;
        if (!go_at_ && !sent_.empty() && sent_.back() == 0x21 && byte == 0xDE) go_at_ = sent_.size() + 1;
        sent_.push_back(byte);
        if (go_at_ && sent_.size() == *go_at_ + 4) {
            char address[9];
            std::snprintf(address, sizeof address, "%02x%02x%02x%02x", sent_[*go_at_], sent_[*go_at_ + 1],
                          sent_[*go_at_ + 2], sent_[*go_at_ + 3]);
            marks.push_back(std::string("go ") + address);
        }
    }

private:
    bool synced_ = false;
    std::vector<int> sent_;
    std::optional<std::size_t> go_at_;  // where the GO command's address starts in `sent_`
};

// What the guest driver wrote to the UART (QEMU's serial_write events) that bears on the
// modem-control lines, in order: "mcr 0x0b" for each write of the modem-control register
// (the driver writes it only when the value changes: DTR 0x01, RTS 0x02, OUT2 0x08), and the
// SentMarks of the data sent. Data register writes while the line control register opens
// the divisor latch set the speed and are not sent.
Lines line_writes(const std::string& trace) {
    constexpr int DATA = 0, LINE_CONTROL = 3, MODEM_CONTROL = 4, DIVISOR_LATCH = 0x80;
    const std::regex written("serial_write write addr 0x([0-9a-f]{2}) val 0x([0-9a-f]{2})");
    Lines writes;
    bool latch = false;
    SentMarks marks;
    std::istringstream in(trace);
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, match, written)) continue;
        const int addr = std::stoi(match[1], nullptr, 16), value = std::stoi(match[2], nullptr, 16);
        if (addr == LINE_CONTROL) latch = (value & DIVISOR_LATCH) != 0;
        if (addr == MODEM_CONTROL) writes.push_back("mcr 0x" + match[2].str());
        if (addr == DATA && !latch) marks.sent(value, writes);
    }
    return writes;
}

// What the guest driver asked of the USB converter (QEMU's capture) that bears on the latency
// and the modem-control lines, in order: "latency 1" for each request that sets the latency
// timer (in milliseconds), "modem dtr=1 rts=0" for each modem-control request (the lines it
// sets, and how; a request sets DTR, RTS or both), and the SentMarks of the bytes sent.
Lines converter_requests(const std::vector<UsbSubmission>& submissions) {
    constexpr std::uint8_t VENDOR_OUT = 0x40, MODEM_CONTROL = 1, SET_LATENCY_TIMER = 9;
    constexpr std::uint16_t DTR = 0x01, RTS = 0x02, SETS_DTR = 0x100, SETS_RTS = 0x200;
    Lines requests;
    SentMarks marks;
    for (const auto& submission : submissions) {
        for (const auto byte : submission.data) marks.sent(byte, requests);
        if (submission.kind != UsbSubmission::Kind::Control || submission.request_type != VENDOR_OUT) continue;
        const auto value = submission.value;
        if (submission.request == SET_LATENCY_TIMER) requests.push_back("latency " + std::to_string(value & 0xFF));
        if (submission.request != MODEM_CONTROL) continue;
        std::string request = "modem";
        if (value & SETS_DTR) request += (value & DTR) ? " dtr=1" : " dtr=0";
        if (value & SETS_RTS) request += (value & RTS) ? " rts=1" : " rts=0";
        requests.push_back(request);
    }
    return requests;
}

// The bytes of a usbmon text record's data words ("00840300 000208").
std::vector<int> usbmon_bytes(const std::vector<std::string>& words) {
    std::vector<int> bytes;
    for (const auto& word : words)
        for (std::size_t i = 0; i + 1 < word.size(); i += 2) bytes.push_back(std::stoi(word.substr(i, 2), nullptr, 16));
    return bytes;
}

// What the host's cdc-acm driver asked of the gadget (usbmon's text records of submissions,
// as tests/vm/guest-init.sh's usbmon_stop prints them), in order: "line 230400 8E1" for each
// SET_LINE_CODING, "lines dtr=1 rts=0" for each SET_CONTROL_LINE_STATE, "control TT RR" for
// any other control request (its request type and request), and "sync" at the first 0x7F
// written, "go 08000000" once GO and its address are written (each a write of its own).
Lines bus_requests(const Lines& records) {
    constexpr const char* PARITY = "NOEMS";
    Lines requests;
    bool synced = false, go_sent = false;
    for (const auto& record : records) {
        std::istringstream in(record);
        std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        if (f.size() < 6 || f[2] != "S") continue;
        const auto equals = std::find(f.begin(), f.end(), "=");
        const auto data = usbmon_bytes({equals == f.end() ? f.end() : equals + 1, f.end()});
        if (f[3].starts_with("Co:") && f.size() >= 11) {
            const auto& type = f[5];
            const auto& request = f[6];
            if (type == "21" && request == "20" && data.size() == 7) {
                const long rate = data[0] | data[1] << 8 | data[2] << 16 | static_cast<long>(data[3]) << 24;
                requests.push_back("line " + std::to_string(rate) + " " + std::to_string(data[6]) +
                                   PARITY[std::min(data[5], 4)] + (data[4] == 0 ? "1" : data[4] == 1 ? "1.5" : "2"));
            } else if (type == "21" && request == "22") {
                const int value = std::stoi(f[7], nullptr, 16);
                requests.push_back(std::string("lines dtr=") + ((value & 1) ? "1" : "0") + " rts=" +
                                   ((value & 2) ? "1" : "0"));
            } else {
                requests.push_back("control " + type + " " + request);
            }
        } else if (f[3].starts_with("Bo:")) {
            if (data == std::vector<int>{0x7F} && !synced) requests.push_back("sync");
            synced = synced || data == std::vector<int>{0x7F};
            if (go_sent && data.size() == 5) {
                char address[9];
                std::snprintf(address, sizeof address, "%02x%02x%02x%02x", data[0], data[1], data[2], data[3]);
                requests.push_back(std::string("go ") + address);
            }
            go_sent = data == std::vector<int>{0x21, 0xDE};
        }
    }
    return requests;
}

// One boot for every scenario of a link. KVM and plain emulation boot the guest side by
// side, and the first ready is kept. KVM is given up as soon as the emulated kernel reaches
// the UART before its own has: running the same kernel natively, a working KVM is well ahead
// of emulation, on a busy machine as on an idle one. Some machines offer KVM that hangs this
// guest in the firmware. The converter's guest has no UART to show that, so there a hanging
// KVM runs on until emulation is ready.
struct Machine {
    TempDir dir;
    HostLine line;
    Link link;
    std::unique_ptr<Guest> guest;
    std::string accel;

    explicit Machine(Link served) : link(std::move(served)) {
        const auto files = build_guest(dir);
        const double start = now_seconds();
        std::map<std::string, std::unique_ptr<Guest>> booting;
        if (::access("/dev/kvm", R_OK | W_OK) == 0) booting["kvm"] = std::make_unique<Guest>(files, line, "kvm", dir, link);
        booting["tcg"] = std::make_unique<Guest>(files, line, "tcg", dir, link);
        std::string why_not;  // the guests given up, and why
        while (!guest && !booting.empty() && now_seconds() - start < BOOT_SECONDS) {
            for (auto it = booting.begin(); it != booting.end();) {
                auto& [name, candidate] = *it;
                const bool behind = name == "kvm" && booting.contains("tcg") &&
                                    booting["tcg"]->kernel_reached_the_uart() && !candidate->kernel_reached_the_uart();
                if (candidate->ready(0.05)) {
                    accel = name;
                    guest = std::move(candidate);
                    break;
                }
                if (candidate->ended() || behind) {
                    why_not += "guest with -accel " + name +
                               (behind ? " behind emulation" : " ended (" + candidate->how_qemu_ended() + ")") +
                               " after " + std::to_string(now_seconds() - start) + " s\n" + candidate->errors();
                    it = booting.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::cout << why_not;
        if (!guest) throw std::runtime_error(why_not + "the guest did not boot in " + std::to_string(BOOT_SECONDS) + " s");
        std::cout << "guest with -accel " << accel << " ready after " << now_seconds() - start << " s\n";
        booting.clear();  // the other, if still booting
        auto said = guest->run(link.setup);
        if (said.back() != "@@end 0") {
            said.pop_back();
            std::string lines;
            for (const auto& line : said) lines += "\n  " + line;
            throw std::runtime_error("the guest could not set up " + link.port + ":" + lines);
        }
    }

    // How far QEMU's trace and capture have come, so that a scenario reads its own part.
    struct Marks {
        std::size_t trace, captured;
    };
    Marks marks() const { return {guest->trace().size(), guest->captured().size()}; }

    // The driver's writes to the UART, or its requests to the converter, since `from`.
    Lines lines_driven(const Marks& from) const {
        if (!link.captured) return line_writes(guest->trace(from.trace));
        auto submissions = guest->captured();
        submissions.erase(submissions.begin(), submissions.begin() + static_cast<std::ptrdiff_t>(from.captured));
        return converter_requests(submissions);
    }
};

// The 16550A, whose driver is told the UART's clock, as the board's crystal makes it.
Link uart_link() {
    return {"/dev/ttyS0",
            {"-device", "isa-serial,chardev=chip,baudbase=" + std::to_string(FAST_BAUD_BASE)},
            "8250.nr_uarts=1",
            {"serial_update_parameters", "serial_write"},
            {"serial_update_parameters baudrate=230400 parity='E' data=8 stop=1"},
            "uart_tool base /dev/ttyS0 " + std::to_string(FAST_BAUD_BASE)};
}

// QEMU's USB serial converter on an xHCI controller, served by the kernel's own driver for
// it as ttyUSB0, and no UART at all, so that discovery finds the converter alone. Its latency
// timer is set to 16 ms first, a real converter's default, which the flasher must give back
// (QEMU's model reports 0). QEMU's bus capture records the driver's requests to it.
Link converter_link() {
    return {CONVERTER,
            {"-device", "qemu-xhci", "-device", "usb-serial,chardev=chip,id=" + CONVERTER_ID},
            "8250.nr_uarts=0",
            {"usb_serial_set_baud", "usb_serial_set_data"},
            // The divisor that the driver computes for 230400 makes 230769 baud, as on the real chip.
            {"parity E, data bits 8, stop bits 1", "baud rate 230769"},
            "port=" + CONVERTER + " && wait_for_device " + CONVERTER + " " + std::to_string(CONVERTER_APPEARS_SECONDS) +
                " && echo 16 >/sys/bus/usb-serial/devices/ttyUSB0/latency_timer",
            true};
}

// The USB gadget link, all in the guest: the software host controller (dummy_hcd) with a
// CDC-ACM gadget made through configfs, the simulated chip on its device side /dev/ttyGS0,
// and the flasher on its host side /dev/ttyACM0, served by the kernel's cdc-acm driver. No
// UART and no QEMU device: the guest's bus capture (usbmon) records what the driver asks.
Link gadget_link() {
    return {GADGET_PORT, {}, "8250.nr_uarts=0", {}, {},
            // A user without root runs the flasher in one scenario: Qt's lock directory is
            // open to it, as a system's /run/lock is (bind_gadget opens the ports to it).
            "make_gadget && chmod 1777 /run/lock /var/lock"};
}

struct Scenario {
    const char* name;
    std::optional<std::vector<std::string>> sim_args = std::nullopt;  // the chip on the host end; none: no chip
    std::string command;                               // the guest's command line
    Lines expected = {};                               // every line, in order, as regular expressions
    std::map<std::string, std::string> report = {};    // entries of the chip's report
    bool flashed_app_bin = false;                      // the chip's flash holds /data/app.bin
    bool flashed_app_hex = false;                      // ... or /data/app.hex
    bool line_traced = true;  // QEMU traced the link's settings on the port during the scenario
    std::function<void(const Lines& got)> judge = nullptr;  // instead of `expected`, where the order is not fixed
    const char* signal_at = nullptr;  // the chip's notice at which the host tells the guest to signal
    // The driver's writes to the UART, as line_writes() gives them, or its requests to the USB
    // converter, as converter_requests() gives them.
    Lines line_writes = {};
    bool pulled_out = false;  // at `signal_at` the host pulls the converter out instead
    Lines latency_requests = {};  // converter_requests()' latency-timer requests alone
    // The gadget link's bus capture, as bus_requests() gives it; empty: not judged.
    Lines bus = {};
    // How long the scenario may take, from its command's start to its end, waits for the
    // chip's notice included; past it, the scenario fails with its name and what it waited for.
    double seconds = SCENARIO_SECONDS;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const std::string HELD = "held: 230400 8E1 none low_latency=1";
const std::string BUSY = "busy: another program, such as a modem manager or a terminal, holds it";

// The guest's command for one flash: the driver's settings seen while the flasher holds the
// port, the flasher's output, the driver's settings after it.
std::string flash_watched(const std::string& args) {
    return "show_line_while_held held & flasher " + args + "; wait; show_line after";
}

Lines connected(const std::string& port = "/dev/ttyS0") {
    return {"flasher out: Connecting to MCU via USB-to-serial converter \\.\\.\\.",
            "flasher out: SUCCESS: Connection established via " + port + "\\.",
            "flasher out: Getting chip info \\.\\.\\.", "flasher out: SUCCESS: Found TAMRIX with bootloader v3\\.1\\."};
}

// The guest's command for an erase with the board's wiring in the environment.
std::string wired_erase(const std::string& wiring) {
    return "labelled_run flasher env " + wiring + " tamrixisp -e";
}

// Expected lines of the flasher() label given to another run, such as "again".
Lines relabelled(const Lines& lines, const std::string& label) {
    Lines own;
    for (const auto& line : lines) own.push_back(label + line.substr(std::string("flasher").size()));
    return own;
}

Lines concat_lines(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Lines ERASED = {"flasher out: Performing chip erase \\.\\.\\.", "flasher out: SUCCESS: Chip is erased\\."};
const Lines APP_BIN_WRITTEN = {"flasher out: Flashing /data/app\\.bin to TAMRIX \\.\\.\\.", "flasher out: Verifying \\.\\.\\.",
                               "flasher out: SUCCESS: 1000 bytes written and verified\\.", "flasher out: DONE\\."};
const Lines APP_HEX_WRITTEN = {
    "flasher out: Flashing /data/app\\.hex to TAMRIX \\.\\.\\.", "flasher out: Write time is around +[0-9.e-]+ +s\\.",
    "flasher out: Verifying \\.\\.\\.", "flasher out: Verify time is around +[0-9.e-]+ +s\\.",
    "flasher out: SUCCESS: 340 bytes written and verified\\.", "flasher out: DONE\\."};

// The lines of one label ("device status: 0" for "device"), without the label.
Lines labelled(const Lines& got, const std::string& label) {
    Lines own;
    for (const auto& line : got)
        if (line.starts_with(label + " ")) own.push_back("flasher" + line.substr(label.size()));
    return own;
}

void expect_lines(const Lines& got, const Lines& expected);
Lines take_labelled(Lines& lines, const std::string& label);

// The two flashers' command on `port` and its link /tmp/uart-link, and its judgement.
std::string two_flashers_on(const std::string& port) {
    return "ln -sf " + port + " /tmp/uart-link; labelled_run device env TAMRIXISP_PORTS=" + port +
           " tamrixisp -f /data/app.bin & labelled_run link env TAMRIXISP_PORTS=/tmp/uart-link tamrixisp -f "
           "/data/app.bin; wait";
}

std::function<void(const Lines&)> one_programs_the_other_finds_the_port_busy(const std::string& port) {
    return [port](const Lines& got) {
        const auto device = labelled(got, "device"), link = labelled(got, "link");
        EXPECT_EQ(device.size() + link.size(), got.size()) << ::testing::PrintToString(got);
        ASSERT_FALSE(device.empty());
        const bool device_won = device.front() == "flasher status: 0";
        const auto& winner = device_won ? device : link;
        const auto& loser = device_won ? link : device;
        const std::string winner_port = device_won ? port : "/tmp/uart-link";
        const std::string loser_port = device_won ? "/tmp/uart-link" : port;
        expect_lines(winner, concat_lines({{"flasher status: 0"}, connected(winner_port), ERASED, APP_BIN_WRITTEN}));
        expect_lines(loser, {"flasher status: 1",
                             "flasher out: Connecting to MCU via USB-to-serial converter \\.\\.\\.",
                             "flasher err: INFO: Cannot open " + loser_port + ": " + BUSY,
                             "flasher err: ERROR: No MCU in boot mode found!"});
    };
}

std::vector<Scenario> scenarios() {
    return {
        // Discovery on the machine's own port list (sysfs): the UART is the only port.
        {"raw_image", std::vector<std::string>{"--erase-time", "1.5"}, flash_watched("-f /data/app.bin"),
         concat_lines({{HELD, "flasher status: 0"}, connected(), ERASED, APP_BIN_WRITTEN,
                       {"after: .* low_latency=0"}}),
         {{"gos", "0x08000000"}, {"locked", "0"}, {"write_blocks", "4"}, {"line", "230400 8N1 none"}}, true},
        {"erase", std::vector<std::string>{"--erase-time", "1.5"}, flash_watched("-e"),
         concat_lines({{HELD, "flasher status: 0"}, connected(), ERASED, {"flasher out: DONE\\.", "after: .* low_latency=0"}}),
         {{"gos", "0x08000000"}, {"line", "230400 8N1 none"}}},
        {"two_segment_hex", std::vector<std::string>{"--erase-time", "1.5"}, flash_watched("-x /data/app.hex"),
         concat_lines({{HELD, "flasher status: 0"}, connected(), ERASED, APP_HEX_WRITTEN, {"after: .* low_latency=0"}}),
         {{"gos", "0x08000000"}, {"write_blocks", "3"}}, false, true},
        // Two flashers started together on one port, named by the device and by a link to it.
        {"two_flashers_one_port", std::vector<std::string>{"--erase-time", "1.5"}, two_flashers_on("/dev/ttyS0"),
         {}, {{"gos", "0x08000000"}, {"write_blocks", "4"}}, true, false, true,
         one_programs_the_other_finds_the_port_busy("/dev/ttyS0")},
        {"locked_chip", std::vector<std::string>{"--locked"}, "flasher -f /data/app.bin",
         concat_lines({{"flasher status: 0"}, connected(),
                       {"flasher out: Chip is locked, unlocking and erasing \\.\\.\\.",
                        "flasher out: SUCCESS: Chip is unlocked and erased\\."},
                       APP_BIN_WRITTEN}),
         {{"gos", "0x08000000"}, {"locked", "0"}}, true},
        // One sync and, after its silence, a second one, both unanswered, and nothing more.
        {"chip_never_answers", std::vector<std::string>{"--fault", "Sync:Silence:-1"}, flash_watched("-e"),
         {HELD, "flasher status: 1", "flasher out: Connecting to MCU via USB-to-serial converter \\.\\.\\.",
          "flasher err: INFO: No answer on /dev/ttyS0: not in boot mode, not powered, TX and RX swapped, or the "
          "wrong port",
          "flasher err: ERROR: No MCU in boot mode found!", "after: .* low_latency=0"},
         {{"gos", ""}, {"host_bytes", "2"}, {"line", "230400 8N1 none"}}},
        // The error ending turns the low-latency flag off as well.
        {"refused_write_block", std::vector<std::string>{"--fault", "WriteData:Nack:1", "--erase-time", "1.5"},
         flash_watched("-f /data/app.bin"),
         concat_lines({{HELD, "flasher status: 1"}, connected(), ERASED,
                       {"flasher out: Flashing /data/app\\.bin to TAMRIX \\.\\.\\.",
                        "flasher err: ERROR: Failed to write to address 0x08000100!", "after: .* low_latency=0"}}),
         {{"gos", ""}}},
        // Where the user had turned the flag on, it stays on.
        {"low_latency_left_on", std::vector<std::string>{},
         "uart_tool low-latency /dev/ttyS0 on && flasher -e; show_line after; uart_tool low-latency /dev/ttyS0 off",
         concat_lines({{"flasher status: 0"}, connected(), ERASED, {"flasher out: DONE\\.", "after: .* low_latency=1"}}),
         {{"gos", "0x08000000"}}},
        // The modem-control lines as the driver drives them, one row per wiring. The chip on
        // the host end sees no pins (a character device carries none) and stays in boot mode;
        // the register writes are what is judged. The driver repeats unchanged values as the
        // port is opened and set up (OUT2 0x08 alone, then DTR and RTS raised by the open),
        // and clears OUT2 as the port shuts down, leaving DTR and RTS as they are.
        // Boot-select RTS and reset DTR are already high after the open; reset released
        // (DTR low), sync, GO, boot-select released (RTS low): the close has nothing to drop.
        {"lines_reset_dtr_boot_rts", std::vector<std::string>{}, wired_erase("TAMRIXISP_RESET=dtr TAMRIXISP_BOOT=rts"),
         concat_lines({{"flasher status: 0"}, connected(), ERASED, {"flasher out: DONE\\."}}),
         {{"gos", "0x08000000"}}, false, false, true, nullptr, nullptr,
         {"mcr 0x08", "mcr 0x08", "mcr 0x0b", "mcr 0x0b", "mcr 0x0b", "mcr 0x0a", "sync", "go 08000000", "mcr 0x08",
          "mcr 0x08", "mcr 0x00"}},
        {"lines_reset_not_dtr_boot_not_rts", std::vector<std::string>{}, wired_erase("TAMRIXISP_RESET=!dtr TAMRIXISP_BOOT=!rts"),
         concat_lines({{"flasher status: 0"}, connected(), ERASED, {"flasher out: DONE\\."}}),
         {{"gos", "0x08000000"}}, false, false, true, nullptr, nullptr,
         // Inverted: boot-select active (RTS low), reset active (DTR low), reset released (DTR
         // high), sync, GO, boot-select released (RTS high); the close, its HUPCL cleared,
         // drops neither line.
         {"mcr 0x08", "mcr 0x08", "mcr 0x0b", "mcr 0x0b", "mcr 0x0b", "mcr 0x09", "mcr 0x08", "mcr 0x09", "sync",
          "go 08000000", "mcr 0x0b", "mcr 0x0b", "mcr 0x0b", "mcr 0x03"}},
        {"lines_reset_dtr_alone", std::vector<std::string>{}, wired_erase("TAMRIXISP_RESET=dtr"),
         concat_lines({{"flasher status: 0"}, connected(), ERASED, {"flasher out: DONE\\."}}),
         {{"gos", "0x08000000"}}, false, false, true, nullptr, nullptr,
         // The reset line alone: released (DTR low) before the sync; RTS is never touched. The
        // rows run in this order: the open starts from the lines the row before left high.
         {"mcr 0x0b", "mcr 0x0b", "mcr 0x0b", "mcr 0x0b", "mcr 0x0a", "sync", "go 08000000", "mcr 0x0a", "mcr 0x02"}},
        // SIGTERM during the write, sent as the chip answers a write block; the line paced
        // like the real one, so that the signal lands well inside the write.
        {"sigterm_during_the_write", std::vector<std::string>{"--baud", "230400", "--notify", "WriteData:5"},
         "show_line_while_held held & flasher_signalled TERM -f /data/big.bin; wait; show_line after",
         concat_lines({{HELD, "flasher status: 143"}, connected(), ERASED,
                       {"flasher out: Flashing /data/big\\.bin to TAMRIX \\.\\.\\.",
                        "flasher err: ERROR: Stopped during the write: the chip is erased and holds only part of the "
                        "firmware; it was not started!",
                        "after: .* low_latency=0"}}),
         {{"gos", ""}, {"frames_whole", "1"}}, false, false, true, nullptr, "WriteData:5"},
        // The run after such a stop needs no reset: the chip's bootloader, still in session,
        // refuses the second synchronisation byte, and that finds it.
        {"run_after_a_stopped_run", std::vector<std::string>{"--baud", "230400", "--notify", "WriteData:5"},
         "flasher_signalled TERM -f /data/big.bin; labelled_run again tamrixisp -f /data/app.bin",
         concat_lines({{"flasher status: 143"}, connected(), ERASED,
                       {"flasher out: Flashing /data/big\\.bin to TAMRIX \\.\\.\\.",
                        "flasher err: ERROR: Stopped during the write: the chip is erased and holds only part of the "
                        "firmware; it was not started!",
                        "again status: 0", "again out: Connecting to MCU via USB-to-serial converter \\.\\.\\.",
                        "again out: SUCCESS: Connection established via /dev/ttyS0\\.",
                        "again out: INFO: /dev/ttyS0: a bootloader still in session from an earlier run\\.",
                        "again out: Getting chip info \\.\\.\\.",
                        "again out: SUCCESS: Found TAMRIX with bootloader v3\\.1\\."},
                       relabelled(concat_lines({ERASED, APP_BIN_WRITTEN}), "again")}),
         {{"gos", "0x08000000"}, {"frames_whole", "1"}}, true, false, true, nullptr, "WriteData:5"},
        // The PC's stock clock: the driver leaves the port at another speed, without an error.
        {"uart_cannot_make_the_speed", std::vector<std::string>{},
         "uart_tool base /dev/ttyS0 " + std::to_string(PC_BAUD_BASE) + " && flasher -e; uart_tool base /dev/ttyS0 " +
             std::to_string(FAST_BAUD_BASE),
         {"flasher status: 1", "flasher out: Connecting to MCU via USB-to-serial converter \\.\\.\\.",
          "flasher err: INFO: Cannot open /dev/ttyS0: runs at 9600 baud, not 230400: its UART cannot make the link's "
          "speed",
          "flasher err: ERROR: No MCU in boot mode found!"},
         {{"gos", ""}, {"host_bytes", "0"}}, false, false, false},
    };
}

// The converter's driver while the flasher holds the port: the link's settings, the
// low-latency flag on and so the latency timer at 1 ms; after it, the timer at the 16 ms that
// the setup gave it. The bus capture shows both requests.
const std::string CONVERTER_HELD = "held: 230400 8E1 none low_latency=1 latency_timer=1";
const std::string CONVERTER_AFTER = "after: .* low_latency=0 latency_timer=16";
const Lines LATENCY_SET_AND_GIVEN_BACK = {"latency 1", "latency 16"};

// The same scenarios on the USB converter, judged as on the UART, and in the bus capture the
// latency timer's requests and the modem-control requests. The driver asks for DTR and RTS
// high twice at every open and for both low at the close where HUPCL is set; the flasher's
// low-latency request follows the open, and its undo comes before the close.
std::vector<Scenario> converter_scenarios() {
    const std::vector<std::string> slow_erase = {"--erase-time", "1.5"};
    const std::pair<std::string, std::string> host_line = {"line", "230400 8N1 none"};  // as QEMU set the pty
    const Lines erased_and_started =
        concat_lines({{"flasher status: 0"}, connected(CONVERTER), ERASED, {"flasher out: DONE\\."}});
    return {
        // Found by discovery (sysfs, no udev in the guest): the converter is the only port.
        {.name = "raw_image",
         .sim_args = slow_erase,
         .command = flash_watched("-f /data/app.bin"),
         .expected = concat_lines(
             {{CONVERTER_HELD, "flasher status: 0"}, connected(CONVERTER), ERASED, APP_BIN_WRITTEN, {CONVERTER_AFTER}}),
         .report = {{"gos", "0x08000000"}, {"locked", "0"}, {"write_blocks", "4"}, host_line},
         .flashed_app_bin = true,
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        {.name = "two_segment_hex",
         .sim_args = slow_erase,
         .command = flash_watched("-x /data/app.hex"),
         .expected = concat_lines(
             {{CONVERTER_HELD, "flasher status: 0"}, connected(CONVERTER), ERASED, APP_HEX_WRITTEN, {CONVERTER_AFTER}}),
         .report = {{"gos", "0x08000000"}, {"write_blocks", "3"}, host_line},
         .flashed_app_hex = true,
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        // Each block programmed slowly, so that the run holds the port long enough to be watched.
        {.name = "locked_chip",
         .sim_args = std::vector<std::string>{"--locked", "--program-time", "0.25"},
         .command = flash_watched("-f /data/app.bin"),
         .expected = concat_lines({{CONVERTER_HELD, "flasher status: 0"},
                                   connected(CONVERTER),
                                   {"flasher out: Chip is locked, unlocking and erasing \\.\\.\\.",
                                    "flasher out: SUCCESS: Chip is unlocked and erased\\."},
                                   APP_BIN_WRITTEN,
                                   {CONVERTER_AFTER}}),
         .report = {{"gos", "0x08000000"}, {"locked", "0"}, host_line},
         .flashed_app_bin = true,
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        // The one that finds the port busy never gets as far as the latency timer.
        {.name = "two_flashers_one_port",
         .sim_args = slow_erase,
         .command = two_flashers_on(CONVERTER),
         .report = {{"gos", "0x08000000"}, {"write_blocks", "4"}, host_line},
         .flashed_app_bin = true,
         .judge = one_programs_the_other_finds_the_port_busy(CONVERTER),
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        // An ending by an error gives the timer back as well.
        {.name = "refused_write_block",
         .sim_args = std::vector<std::string>{"--fault", "WriteData:Nack:1", "--erase-time", "1.5"},
         .command = flash_watched("-f /data/app.bin"),
         .expected = concat_lines({{CONVERTER_HELD, "flasher status: 1"},
                                   connected(CONVERTER),
                                   ERASED,
                                   {"flasher out: Flashing /data/app\\.bin to TAMRIX \\.\\.\\.",
                                    "flasher err: ERROR: Failed to write to address 0x08000100!", CONVERTER_AFTER}}),
         .report = {{"gos", ""}, host_line},
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        // Unwired: no modem-control request but the driver's own at the open and the close.
        {.name = "lines_unwired",
         .sim_args = std::vector<std::string>{},
         .command = "flasher -e",
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}, host_line},
         .line_writes = {"modem dtr=1 rts=1", "modem dtr=1 rts=1", "latency 1", "sync", "go 08000000", "latency 16",
                         "modem dtr=0 rts=0"}},
        // Each wiring, as on the UART. The driver sends a request for every change the flasher
        // asks for, even to the value a line already has, so each step of the sequence shows.
        // Boot-select (RTS) active, reset (DTR) active, reset released, sync; GO, boot-select
        // released; HUPCL drops both at the close.
        {.name = "lines_reset_dtr_boot_rts",
         .sim_args = std::vector<std::string>{},
         .command = wired_erase("TAMRIXISP_RESET=dtr TAMRIXISP_BOOT=rts"),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}, host_line},
         .line_writes = {"modem dtr=1 rts=1", "modem dtr=1 rts=1", "latency 1", "modem rts=1", "modem dtr=1",
                         "modem dtr=0", "sync", "go 08000000", "modem rts=0", "latency 16", "modem dtr=0 rts=0"}},
        // Inverted: the same steps with the opposite values; HUPCL cleared, the close drops nothing.
        {.name = "lines_reset_not_dtr_boot_not_rts",
         .sim_args = std::vector<std::string>{},
         .command = wired_erase("TAMRIXISP_RESET=!dtr TAMRIXISP_BOOT=!rts"),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}, host_line},
         .line_writes = {"modem dtr=1 rts=1", "modem dtr=1 rts=1", "latency 1", "modem rts=0", "modem dtr=0",
                         "modem dtr=1", "sync", "go 08000000", "modem rts=1", "latency 16"}},
        // The reset line alone; RTS is never asked for. HUPCL stays as the row before left it in
        // the driver (cleared), so the close drops nothing here either: the rows run in this order.
        {.name = "lines_reset_dtr_alone",
         .sim_args = std::vector<std::string>{},
         .command = wired_erase("TAMRIXISP_RESET=dtr"),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}, host_line},
         .line_writes = {"modem dtr=1 rts=1", "modem dtr=1 rts=1", "latency 1", "modem dtr=1", "modem dtr=0", "sync",
                         "go 08000000", "latency 16"}},
        {.name = "sigterm_during_the_write",
         .sim_args = std::vector<std::string>{"--baud", "230400", "--notify", "WriteData:5"},
         .command = "show_line_while_held held & flasher_signalled TERM -f /data/big.bin; wait; show_line after",
         .expected = concat_lines({{CONVERTER_HELD, "flasher status: 143"},
                                   connected(CONVERTER),
                                   ERASED,
                                   {"flasher out: Flashing /data/big\\.bin to TAMRIX \\.\\.\\.",
                                    "flasher err: ERROR: Stopped during the write: the chip is erased and holds only "
                                    "part of the firmware; it was not started!",
                                    CONVERTER_AFTER}}),
         .report = {{"gos", ""}, {"frames_whole", "1"}, host_line},
         .signal_at = "WriteData:5",
         .latency_requests = LATENCY_SET_AND_GIVEN_BACK},
        // Pulled out as the chip answers the sixth block: the run ends with the lost line, and
        // the port is gone with its latency timer. Last, since the guest has no converter after it.
        {.name = "pulled_out_during_the_write",
         .sim_args = std::vector<std::string>{"--baud", "230400", "--notify", "WriteData:5"},
         .command = "show_line_while_held held & flasher -f /data/big.bin; wait; show_line after",
         .expected = concat_lines({{CONVERTER_HELD, "flasher status: 1"},
                                   connected(CONVERTER),
                                   ERASED,
                                   {"flasher out: Flashing /data/big\\.bin to TAMRIX \\.\\.\\.",
                                    "flasher err: ERROR: Lost /dev/ttyUSB0 during the write \\(the device was "
                                    "disconnected\\): the chip is erased and holds only part of the firmware; it was "
                                    "not started!",
                                    "after: uart_tool: open /dev/ttyUSB0: No such file or directory"}}),
         .report = {{"gos", ""}, host_line},
         .signal_at = "WriteData:5",
         .pulled_out = true,
         .latency_requests = {"latency 1"}},
    };
}

// The gadget link's scenarios: the guest's command starts the chip on the gadget's tty with
// `chip_args`, records the bus, runs `run` and then prints the bus, the chip's report and what
// `after` prints. Watched, it also reads the line's settings while the flasher holds the port
// (the reader's own open is one more on the bus).
std::string on_gadget(const std::string& chip_args, const std::string& run, const std::string& after = "",
                      bool watched = true) {
    const std::string watch =
        watched ? "{ uart_tool show-held-unflagged " + GADGET_PORT + " 2>&1 | sed 's/^/held: /' & held=$!; } && " : "";
    return "chip_start " + chip_args + " && usbmon_start && " + watch + run + (watched ? "; wait $held" : "") +
           "; usbmon_stop; chip_stop" + after;
}

// The line while the flasher holds it. cdc-acm accepts the low-latency flag but never keeps it
// (it has no such setting), so the flag reads 0 even while held: not waited for, not judged.
const std::string GADGET_HELD = "held: 230400 8E1 none low_latency=0";

// `run` in the background, `mark` once it runs, the seconds from the mark to the run's end,
// as "ended: SECONDS", and `after`, which finds the run's status in $status.
std::string timed(const std::string& run, const std::string& mark, const std::string& after = "") {
    return run + " & flasher_pid=$!; " + mark +
           "; start=$(uptime_seconds); wait $flasher_pid 2>/dev/null; status=$?; echo \"ended: $(awk \"BEGIN { print "
           "$(uptime_seconds) - $start }\")\"" +
           after;
}

// A judgement of the seconds that timed() printed, and the lines without them.
std::function<void(const Lines&)> ended_within(double seconds, Lines expected) {
    return [seconds, expected](const Lines& got) {
        Lines rest = got;
        const auto ended = take_labelled(rest, "ended: ");
        ASSERT_EQ(ended.size(), 1u) << ::testing::PrintToString(got);
        std::cout << "ended " << ended.front() << " s after the mark\n";
        EXPECT_LT(std::stod(ended.front()), seconds);
        expect_lines(rest, expected);
    };
}

// cdc-acm's requests as the flasher opens the port and gives it back: DTR and RTS raised at
// each open (the flasher opens the device twice: its lock, then Qt's port), the line coding
// of each step of Qt's settings (the speed last), and at the close the line coding given back
// and, where HUPCL stays set, both lines dropped. The driver sends a control-line request only
// when the lines change, except at an open and a close, which send theirs whatever they were.
const Lines OPENED = {"lines dtr=1 rts=1", "lines dtr=1 rts=1", "line 9600 8E1", "line 230400 8E1"};
const Lines CLOSED = {"line 9600 8N1", "lines dtr=0 rts=0"};

// The error lines of a run on the gadget link whose device takes none of the bytes: the
// gadget bound anew, its tty not opened since. The gadget's own tty is listed too, after it,
// and passed over: its driver keeps no line settings, and answers every request with 9600 baud.
const Lines TOOK_NO_DATA = {
    "flasher err: INFO: Lost /dev/ttyACM0 while probing it \\(the device took no data for 1 s\\)",
    "flasher err: INFO: Cannot open /dev/ttyGS0: runs at 9600 baud, not 230400: its UART cannot make the link's "
    "speed"};

// A run on such a device that ends with `status` and the error line of `error`.
Lines passed_over_for_no_data(const std::string& status, const std::string& error) {
    return concat_lines({{"flasher status: " + status,
                          "flasher out: Connecting to MCU via USB-to-serial converter \\.\\.\\."},
                         TOOK_NO_DATA,
                         {"flasher err: ERROR: " + error + "!"}});
}

std::vector<Scenario> gadget_scenarios() {
    const Lines erased_and_started =
        concat_lines({{"flasher status: 0"}, connected(GADGET_PORT), ERASED, {"flasher out: DONE\\."}});
    const std::string cut_write = "Lost /dev/ttyACM0 during the write \\(the device was disconnected\\): the chip is "
                                  "erased and holds only part of the firmware; it was not started";
    return {
        // Found by plain probing: the host side is listed before the gadget's own tty.
        {.name = "raw_image",
         .command = on_gadget("", "flasher -f /data/app.bin", "; chip_flash_holds /data/app.bin 0"),
         .expected = concat_lines({{GADGET_HELD, "flasher status: 0"}, connected(GADGET_PORT), ERASED, APP_BIN_WRITTEN,
                                   {"flash: /data/app.bin at 0"}}),
         .report = {{"gos", "0x08000000"}, {"locked", "0"}, {"write_blocks", "4"}},
         .bus = concat_lines({{"lines dtr=1 rts=1"}, OPENED, {"sync", "go 08000000"}, CLOSED})},
        {.name = "two_segment_hex",
         .command = on_gadget("", "flasher -x /data/app.hex",
                              "; chip_flash_holds /data/segment1.bin 0; chip_flash_holds /data/segment2.bin 65536"),
         .expected = concat_lines({{GADGET_HELD, "flasher status: 0"}, connected(GADGET_PORT), ERASED, APP_HEX_WRITTEN,
                                   {"flash: /data/segment1.bin at 0", "flash: /data/segment2.bin at 65536"}}),
         .report = {{"gos", "0x08000000"}, {"write_blocks", "3"}}},
        {.name = "locked_chip",
         .command = on_gadget("--locked", "flasher -f /data/app.bin", "; chip_flash_holds /data/app.bin 0"),
         .expected = concat_lines({{GADGET_HELD, "flasher status: 0"},
                                   connected(GADGET_PORT),
                                   {"flasher out: Chip is locked, unlocking and erasing \\.\\.\\.",
                                    "flasher out: SUCCESS: Chip is unlocked and erased\\."},
                                   APP_BIN_WRITTEN,
                                   {"flash: /data/app.bin at 0"}}),
         .report = {{"gos", "0x08000000"}, {"locked", "0"}}},
        // The wirings, judged on the bus (the gadget's side sees no modem lines: TIOCMGET fails
        // on /dev/ttyGS0). DTR and RTS are high after the open. Boot-select (RTS) and reset
        // (DTR) made active change nothing, so the driver sends nothing for them; reset released
        // (DTR low); sync; GO; boot-select released (RTS low); the close drops both lines.
        {.name = "lines_reset_dtr_boot_rts",
         .command = on_gadget("", wired_erase("TAMRIXISP_RESET=dtr TAMRIXISP_BOOT=rts"), "", false),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}},
         .bus = concat_lines({OPENED, {"lines dtr=0 rts=1", "sync", "go 08000000", "lines dtr=0 rts=0"}, CLOSED})},
        // Inverted: boot-select active (RTS low), reset active (DTR low), reset released (DTR
        // high), sync, GO, boot-select released (RTS high); HUPCL cleared, the close keeps both.
        {.name = "lines_reset_not_dtr_boot_not_rts",
         .command = on_gadget("", wired_erase("TAMRIXISP_RESET=!dtr TAMRIXISP_BOOT=!rts"), "", false),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}},
         .bus = concat_lines({OPENED,
                              {"lines dtr=1 rts=0", "lines dtr=0 rts=0", "lines dtr=1 rts=0", "sync", "go 08000000",
                               "lines dtr=1 rts=1"},
                              {CLOSED.front()}})},
        // The reset line alone: made active, no change; released (DTR low) before the sync; RTS
        // is never asked for. HUPCL stays as the row before left it in the driver (cleared), so
        // the close drops nothing either: the rows run in this order.
        {.name = "lines_reset_dtr_alone",
         .command = on_gadget("", wired_erase("TAMRIXISP_RESET=dtr"), "", false),
         .expected = erased_and_started,
         .report = {{"gos", "0x08000000"}},
         .bus = concat_lines({OPENED, {"lines dtr=0 rts=1", "sync", "go 08000000"}, {CLOSED.front()}})},
        // The gadget unbound as the chip answers the sixth block (an empty line into the
        // configfs gadget's UDC): the lost line, soon after the cut. The chip ends as its tty
        // hangs up. The gadget stays unbound for the next scenario.
        {.name = "gadget_unbound_during_the_write",
         .command = on_gadget("--baud 230400 --notify WriteData:5",
                              timed("labelled_run flasher tamrixisp -f /data/big.bin",
                                    "chip_waits_for WriteData:5 && unbind_gadget", "; chip_ends_by_itself"),
                              "", false),
         .report = {{"gos", ""}},
         .judge = ended_within(5.0, concat_lines({{"flasher status: 1"}, connected(GADGET_PORT), ERASED,
                                                   {"flasher out: Flashing /data/big\\.bin to TAMRIX \\.\\.\\.",
                                                    "flasher err: ERROR: " + cut_write + "!",
                                                    "chip ended with its tty"}}))},
        // Bound anew, and its tty not opened since: the device takes no byte. The run, as a user
        // without root, passes the port over with why, and its process ends within 10 s of its
        // start (the close does not wait out cdc-acm's 30 s for the byte that never went).
        {.name = "device_takes_no_bytes",
         .command = "bind_gadget && " + timed("labelled_run flasher uart_tool as-user 1000 tamrixisp -e", ":"),
         .judge = ended_within(10.0, passed_over_for_no_data("1", "No MCU in boot mode found"))},
        // SIGTERM 2 s after the start, while the run waits on a device that takes nothing: the
        // stopped line, within 3 s of the signal.
        {.name = "sigterm_while_the_device_takes_nothing",
         .command = "unbind_gadget && bind_gadget && " +
                    timed("tamrixisp -e >/tmp/flasher.out 2>/tmp/flasher.err", "sleep 2; kill -TERM $flasher_pid",
                          "; print_labelled flasher $status"),
         .judge = ended_within(3.0, passed_over_for_no_data("143", "Stopped: the chip is unchanged"))},
        // Bound again, with a chip: the next flash goes through.
        {.name = "second_flash_after_rebinding",
         .command = "unbind_gadget && bind_gadget && " +
                    on_gadget("", "flasher -f /data/app.bin", "; chip_flash_holds /data/app.bin 0", false),
         .expected = concat_lines({{"flasher status: 0"}, connected(GADGET_PORT), ERASED, APP_BIN_WRITTEN,
                                   {"flash: /data/app.bin at 0"}}),
         .report = {{"gos", "0x08000000"}}},
    };
}

void expect_lines(const Lines& got, const Lines& expected) {
    ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i] << "\n  expected: " << expected[i];
}

void expect_flash(const std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& data) {
    ASSERT_GE(flash.size(), offset + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + offset)) << "at offset " << offset;
}

// Whether every one of `texts` ends a line of the trace.
bool all_traced(const std::string& trace, const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(), [&trace](const std::string& text) {
        return trace.find(text + "\n") != std::string::npos;
    });
}

// Waits for the host chip's notice, for at most `seconds`: past them the chip is ended,
// which ends the wait, and the scenario fails with its name and the notice it waited for.
void wait_for_notice(SimProcess& chip, const std::string& notice, double seconds, const std::string& scenario) {
    std::mutex mutex;
    std::condition_variable noticed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!noticed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; }))
            ::kill(chip.pid(), SIGTERM);
    });
    std::string failure;
    try {
        chip.wait_for(notice);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    noticed.notify_one();
    watchdog.join();
    if (!failure.empty())
        throw std::runtime_error("scenario " + scenario + ": no notice " + notice + " from the chip within " +
                                 std::to_string(static_cast<int>(seconds + 0.5)) + " s (" + failure + ")");
}

// Takes the lines that begin with `label` out of `lines`, and returns them without it.
Lines take_labelled(Lines& lines, const std::string& label) {
    Lines taken, rest;
    for (auto& line : lines) {
        if (line.starts_with(label)) taken.push_back(line.substr(label.size()));
        else rest.push_back(std::move(line));
    }
    lines = std::move(rest);
    return taken;
}

// Runs one scenario on the machine's link and judges it as the scenario says.
void run_scenario(Machine& machine, const Scenario& s) {
    auto& guest = *machine.guest;
    std::optional<SimProcess> chip;
    if (s.sim_args) {
        auto args = *s.sim_args;
        args.insert(args.begin(), {"--attach", machine.line.path()});
        chip.emplace(args);
    }
    const auto before = machine.marks();
    const double deadline = now_seconds() + s.seconds;
    guest.send(s.command);
    std::optional<double> pulled_at;
    if (s.signal_at) {
        wait_for_notice(*chip, s.signal_at, s.seconds, s.name);
        if (s.pulled_out) {
            guest.monitor("device_del " + CONVERTER_ID);
            pulled_at = now_seconds();
        } else {
            guest.send("signal");
        }
    }
    auto lines = guest.finish(s.command, std::string("scenario ") + s.name, std::max(0.0, deadline - now_seconds()));
    if (pulled_at) {
        const double ended = now_seconds() - *pulled_at;
        std::cout << "the run ended " << ended << " s after the converter was pulled out\n";
        EXPECT_LT(ended, PULLED_OUT_SECONDS) << "the run went on without the converter";
    }
    EXPECT_EQ(lines.back(), "@@end 0");
    lines.pop_back();
    // The gadget link's chip and bus capture are in the guest, which prints them.
    const auto bus = bus_requests(take_labelled(lines, "usb: "));
    if (!s.bus.empty()) {
        EXPECT_EQ(bus, s.bus) << "the bus capture";
    }
    const auto guest_chip = take_labelled(lines, "chip: ");
    if (!guest_chip.empty()) {
        for (const auto& [key, value] : s.report) EXPECT_THAT(guest_chip, ::testing::Contains(key + "=" + value)) << key;
    }
    if (s.judge) s.judge(lines);
    else expect_lines(lines, s.expected);

    EXPECT_EQ(all_traced(guest.trace(before.trace), machine.link.link_traced), s.line_traced)
        << "QEMU's trace of the link's settings: " << ::testing::PrintToString(machine.link.link_traced);
    const auto driven = machine.lines_driven(before);
    if (!s.line_writes.empty()) {
        EXPECT_EQ(driven, s.line_writes);
    }
    if (!s.latency_requests.empty()) {
        Lines latency;
        std::copy_if(driven.begin(), driven.end(), std::back_inserter(latency),
                     [](const std::string& request) { return request.starts_with("latency "); });
        EXPECT_EQ(latency, s.latency_requests);
    }

    if (!chip) return;
    const auto report = chip->stop();
    for (const auto& [key, value] : s.report) EXPECT_EQ(report.at(key), value) << key;
    const auto flash = chip->flash();
    if (s.flashed_app_bin) expect_flash(flash, 0, pattern(1000));
    if (s.flashed_app_hex) {
        expect_flash(flash, 0, pattern(300, 3));
        expect_flash(flash, 0x10000, pattern(40, 4));
    }
}

// The scenarios of one link, on a boot of their own, in the order they are listed.
template <Link (*make_link)()>
class VmSuite : public ::testing::TestWithParam<Scenario> {
public:
    static void SetUpTestSuite() {
        try {
            machine_ = std::make_unique<Machine>(make_link());
        } catch (const std::exception& e) {
            failed_ = e.what();
        }
    }
    static void TearDownTestSuite() { machine_.reset(); }

protected:
    void run() {
        ASSERT_TRUE(machine_) << failed_;
        run_scenario(*machine_, GetParam());
    }

private:
    static inline std::unique_ptr<Machine> machine_;
    static inline std::string failed_;
};

using UartVm = VmSuite<uart_link>;
using ConverterVm = VmSuite<converter_link>;
using GadgetVm = VmSuite<gadget_link>;

TEST_P(UartVm, TheShippedFlasherOnTheKernelsUartDriver) { run(); }

TEST_P(ConverterVm, TheShippedFlasherOnTheKernelsConverterDriver) { run(); }

INSTANTIATE_TEST_SUITE_P(Scenarios, UartVm, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Scenarios, ConverterVm, ::testing::ValuesIn(converter_scenarios()),
                         [](const auto& info) { return info.param.name; });

TEST_P(GadgetVm, TheShippedFlasherOnTheKernelsCdcAcmDriver) { run(); }

INSTANTIATE_TEST_SUITE_P(Scenarios, GadgetVm, ::testing::ValuesIn(gadget_scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamrixisp::testing
