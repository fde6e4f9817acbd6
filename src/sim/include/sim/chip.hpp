#pragma once
// A model of the chip's serial bootloader: the commands the flasher uses, flash memory,
// option bytes with read protection, reply timing, and faults injected at chosen steps.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrixisp::sim {

// The points at which the chip answers; a fault names one of them.
enum class Step {
    Sync,        // the ACK to 0x7F while waiting for synchronisation
    Get,         // Get: ACK, length, version and commands, ACK
    GetId,       // Get ID: ACK, length, product ID, ACK
    ReadCmd,     // ACK of Read Memory
    ReadAddr,    // ACK of its address
    ReadLen,     // ACK of its length byte
    ReadData,    // the bytes read
    WriteCmd,    // ACK of Write Memory
    WriteAddr,   // ACK of its address
    WriteData,   // ACK after length, data and checksum
    EraseCmd,    // ACK of Erase or Extended Erase
    EraseDone,   // ACK when the mass erase is over
    UnlockCmd,   // first ACK of Readout Unprotect
    UnlockDone,  // second ACK, when protection is gone and flash erased
    LockCmd,     // first ACK of Readout Protect
    LockDone,    // second ACK
    GoCmd,       // ACK of Go
    GoAddr,      // ACK of its address; the chip then runs the firmware
};

enum class FaultKind {
    Nack,        // 0x1F instead of the ACK
    Silence,     // no answer at all (the command is dropped)
    WrongByte,   // 0x55 instead of the ACK
    Short,       // data replies lose their last byte
    Corrupt,     // data replies have their first byte inverted
    Vanish,      // the device disappears: the link fails from here on
    Delay,       // the answer comes `delay` seconds late (a slow erase, say)
    DropWrite,   // WriteData acknowledged, nothing stored
    AlterWrite,  // WriteData acknowledged, the block's first byte stored inverted
    CorruptLast, // data replies have their last byte inverted (the end of a block)
    Stall,       // the answer goes out, then the device takes no more bytes (its firmware hung)
};

// The names a fault is given by on the command line, in the order of the enumerations.
inline constexpr std::array<std::string_view, 18> STEP_NAMES{
    "Sync",      "Get",       "GetId",    "ReadCmd",   "ReadAddr",  "ReadLen",
    "ReadData",  "WriteCmd",  "WriteAddr", "WriteData", "EraseCmd", "EraseDone",
    "UnlockCmd", "UnlockDone", "LockCmd",  "LockDone",  "GoCmd",    "GoAddr"};
inline constexpr std::array<std::string_view, 11> KIND_NAMES{
    "Nack",       "Silence",   "WrongByte",  "Short",       "Corrupt", "Vanish",
    "Delay",      "DropWrite", "AlterWrite", "CorruptLast", "Stall"};

struct Fault {
    Step step;
    FaultKind kind;
    int nth = 0;  // which occurrence of the step, from 0; -1 for every one
    double delay = 0;
};

// The adapter's modem-control outputs, as the board's wiring sees them.
enum class Line { Dtr, Rts };

// A chip pin wired to one line: active while the line is asserted, or, inverted, while it is
// cleared.
struct PinLine {
    Line line;
    bool inverted = false;
};

struct ChipConfig {
    std::vector<std::uint8_t> pid{0x04, 0x30};
    std::uint8_t version = 0x31;
    bool extended_erase = true;  // offers 0x44 (and not 0x43) in its command list
    bool locked = false;
    std::uint32_t flash_size = 1024 * 1024;
    std::uint32_t opt_addr = 0x1FFFF800;
    double erase_time = 0.03;   // seconds a mass erase takes
    double latency = 0;         // seconds from a request's last byte to its reply (turnaround)
    double baud = 0;            // paces the line at 11 bits a byte both ways; 0: bytes take no time
    double program_time = 0;    // seconds a Write Memory block takes to program, before its ACK
    // A USB-to-serial converter's latency timer, in seconds: the chip's bytes reach the host in
    // packets (see Chip::pack), not one by one. 0: each byte reaches the host as it arrives.
    double usb_latency = 0;
    std::vector<Fault> faults{};
    // Called as the chip answers each step, with the step and its occurrence from 0, so that
    // a test can act at a chosen point of a run without guessing its time.
    std::function<void(Step, int)> on_step{};
    // The board's wiring. A reset pin that is not wired is never active; a boot-select pin
    // that is not wired is strapped active, so that every reset starts the bootloader.
    std::optional<PinLine> reset_pin = {};
    std::optional<PinLine> boot_pin = {};
    bool starts_in_firmware = false;  // false: found already in boot mode, as a person left it
    double startup_time = 0.02;  // seconds from reset's release until the bootloader listens
    std::vector<std::uint8_t> firmware_says = {};  // the firmware's answer to every byte it receives
    bool line_echoes = false;  // TX joined to RX: every byte comes straight back, no chip hears it
};

struct TimedByte {
    double at;
    std::uint8_t byte;
};

struct TranscriptEntry {
    bool from_host;
    std::uint8_t byte;
};

class Chip {
public:
    // The chip's own memory map, written out apart from the client's constants on purpose:
    // the model checks the client rather than sharing its numbers.
    static constexpr std::uint32_t FLASH_START = 0x08000000;
    static constexpr std::uint32_t OPTION_SIZE = 16;
    static constexpr std::uint8_t RDP_UNLOCKED = 0xA5;
    // Data bytes in one USB packet of a full-speed converter (64, less its two status bytes).
    static constexpr std::size_t USB_PACKET_DATA = 62;

    // What runs: nothing while reset is held, else the bootloader or the firmware.
    enum class Mode { Reset, Bootloader, Firmware };

    explicit Chip(ChipConfig config);

    // A modem line set or cleared by the program on the host (counted in line_calls), or by
    // the system, which raises both at a port's open and drops both at its last close. The
    // pins follow at once: the chip is held while its reset pin is active, and at the release
    // starts the bootloader (after startup_time, until which what it receives is lost) if
    // boot-select is active, else its firmware. Both lines start asserted, as an open leaves them.
    void program_line(Line line, bool asserted, double now);
    void system_line(Line line, bool asserted, double now);

    // One byte from the host, handed to the line at time `now` (seconds). Replies are queued
    // with the time at which their last bit has reached the host.
    void receive(std::uint8_t byte, double now);
    // Reply bytes not yet taken by the host, oldest first.
    std::deque<TimedByte>& output() { return output_; }
    // Records a reply byte as taken by the host.
    void delivered(std::uint8_t byte) { transcript_.push_back({false, byte}); }

    bool vanished() const { return vanished_; }
    // A Stall fault has struck: the host's bytes are no longer taken.
    bool stalled() const { return stalled_; }
    // The parser waits for a new command or a synchronisation byte, or runs the firmware:
    // no frame was left half sent.
    bool between_frames() const {
        return state_ == State::AwaitSync || state_ == State::Command || state_ == State::Running;
    }
    Mode mode() const;
    bool boot_pin_active() const { return !config_.boot_pin || pin_active(*config_.boot_pin); }
    bool reset_pin_active() const { return in_reset_; }
    int line_calls() const { return line_calls_; }
    // Releases of the reset pin, each a start of the bootloader or the firmware.
    int resets() const { return resets_; }
    bool locked() const { return option_[0] != RDP_UNLOCKED; }
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::vector<std::uint8_t>& flash() { return flash_; }
    const std::vector<std::uint32_t>& gos() const { return gos_; }
    // When each GO's address had crossed the line, on the clock the chip is fed with.
    const std::vector<double>& go_times() const { return go_times_; }
    const std::vector<TranscriptEntry>& transcript() const { return transcript_; }
    std::vector<std::uint8_t> host_bytes() const;
    std::vector<std::uint8_t> chip_bytes() const;
    int count(Step step) const { return counts_[static_cast<int>(step)]; }
    // Host bytes that the chip answered, each at the cost of one turnaround latency.
    int replies() const { return replies_; }
    // Seconds one byte (start, 8 data, parity, stop bit) occupies the line; 0 when unpaced.
    double byte_time() const { return config_.baud > 0 ? 11.0 / config_.baud : 0.0; }

private:
    enum class State { AwaitSync, Command, Complement, Address, ReadLength, WriteBlock, EraseArgs, Running, Gone };
    enum class Target { Read, Write, Go };

    void take(std::uint8_t byte, double now);
    bool pin_active(PinLine pin) const { return line_asserted_[static_cast<int>(pin.line)] != pin.inverted; }
    void start(double now);
    double arrival(double now);
    void dispatch(std::uint8_t command, double now);
    void on_address(double now);
    void on_read_length(double now);
    void on_write_block(double now);
    void on_erase_args(double now);
    void mass_erase();

    // Sends the reply of a step, applying any fault aimed at it. Returns false when the
    // fault swallowed the reply, so that the step has no further effect.
    bool answer(Step step, std::vector<std::uint8_t> reply, double now, double extra_delay = 0);
    const Fault* fault_for(Step step) const;
    void queue(const std::vector<std::uint8_t>& bytes, double at);
    void pack(TimedByte& byte);
    void nack(double now) { queue({0x1F}, now + config_.latency); }
    bool readable(std::uint64_t addr, std::uint64_t size) const;
    bool writable(std::uint64_t addr, std::uint64_t size) const;

    ChipConfig config_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> option_;
    std::vector<std::uint32_t> gos_;
    std::vector<double> go_times_;
    std::vector<TranscriptEntry> transcript_;
    std::deque<TimedByte> output_;
    int counts_[static_cast<int>(Step::GoAddr) + 1] = {};
    bool vanished_ = false;
    bool stalled_ = false;
    int replies_ = 0;
    bool answered_ = false;  // the byte being taken has queued a reply
    double host_line_ = 0;   // when the host's latest byte has fully arrived
    double chip_line_ = 0;   // when the chip's latest queued byte has fully left
    double last_packet_ = 0;       // when the converter last sent a packet to the host
    std::size_t packet_fill_ = 0;  // bytes waiting in the converter's packet (the last ones queued)

    bool line_asserted_[2] = {true, true};  // DTR, RTS
    bool in_reset_ = false;
    double listening_from_ = 0;  // the bootloader drops what arrives before this time
    int line_calls_ = 0;
    int resets_ = 0;

    State state_ = State::AwaitSync;
    bool after_sync_ = false;  // the host may follow 0x7F with its complement 0x80
    std::uint8_t command_ = 0;
    Target target_ = Target::Read;
    std::vector<std::uint8_t> args_;
    std::uint32_t address_ = 0;
};

// Parses "step:kind[:nth[:delay]]", e.g. "WriteData:Nack:1" or "EraseDone:Delay:0:2.5".
// Throws Error naming the field that cannot be read.
Fault parse_fault(const std::string& text);

// A step and one of its occurrences, from 0: "WriteData:3".
struct StepAt {
    Step step;
    int nth;
};
// Parses "step:nth" (the nth from 0).
StepAt parse_step_at(const std::string& text);

}  // namespace tamrixisp::sim
