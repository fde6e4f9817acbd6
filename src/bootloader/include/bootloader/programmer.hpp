#pragma once
// The bootloader client: a serial port that speaks the chip's bootloader protocol.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bootloader/boot_wiring.hpp"
#include "bootloader/clock.hpp"
#include "bootloader/constants.hpp"
#include "bootloader/link.hpp"
#include "bootloader/run_state.hpp"
#include "bootloader/sync_answer.hpp"

namespace tamrixisp {

// A flag that asks a run to stop; lock-free, so that a signal handler may set it.
using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free);

// What a connection needs besides the ports and the clock; each has a default that asks for
// nothing.
struct ConnectOptions {
    // The board's wiring of DTR and RTS to reset and boot-select; unwired by default.
    BootWiring wiring = {};
    // Once set, the next exchange with the chip throws the stop's Error (see stop_point);
    // null: never.
    const StopFlag* stop = nullptr;
    // PortProgrammer's seconds of attempts after the open; discovery probes each port once.
    double retry_timeout = 0;
    // When given, each port passed over is appended to it in probe order, so that a front end
    // can say why should no chip turn up.
    std::vector<SkippedPort>* skipped = nullptr;
};

class Programmer {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Called after each block that succeeded, with the block's byte count.
    using OnProgress = std::function<void(std::size_t)>;

    // Probes every port in list order and returns a programmer whose port is open and
    // synchronised (see synchronise). Blocks up to about 2 s per port that opens but stays
    // silent. On a wired board each port gets the boot entry sequence after its open
    // (boot_wiring.hpp).
    // Throws Error "No MCU in boot mode found". Discovery skips a port it cannot open, whose
    // modem lines it cannot set, or whose line is lost while it is probed; options.skipped
    // hears of those and of the ones that did not acknowledge.
    static std::unique_ptr<Programmer> connect(SerialPorts& ports, Clock& clock = system_clock(),
                                               const ConnectOptions& options = {});

    virtual ~Programmer() = default;
    Programmer(const Programmer&) = delete;
    Programmer& operator=(const Programmer&) = delete;

    // The port's own operations. All but open, close and is_open throw Error on a closed port.
    // On a wired board that the system's drop of the lines at close would put back into
    // reset or boot mode, open asks the port to keep its lines at close; close first releases boot-select
    // (without a reset), so that the chip's next reset starts its firmware.
    void open();
    void close();
    bool is_open() const;
    void write(std::span<const std::uint8_t> bytes);
    Bytes read(std::size_t n);
    void discard_input();

    // Framing primitives. Each blocks for at most one 1-second read time-out per reply.
    bool checkreply();
    void sendcommand(std::uint8_t command);
    // Throws Error before sending anything when addr does not fit in 32 bits.
    void sendaddress(std::uint64_t addr);
    Bytes readinfostream(std::uint8_t command);

    // Chip operations; each throws Error with its failure text, with a stop_text before an
    // exchange once the stop flag is set, or with a lost_text when the line goes away.
    void readinfo();
    bool readoption();
    void unlock();
    // The sequence for a read-protected chip: unlock (which erases the flash), synchronise
    // again with the chip that reset itself, read the option bytes once more.
    void unlock_and_resynchronise();
    void lock();
    // Blocks for the fixed 1-second erase pause plus the reply time-out.
    void erase();
    // Reads in blocks of at most ST_PAGE_SIZE, reporting each block read.
    Bytes readflash(std::uint64_t addr, std::size_t size, const OnProgress& on_progress = {});
    // writeflash_progress without a callback.
    void writeflash(std::uint64_t addr, std::span<const std::uint8_t> data);
    // Reads everything back before it compares, reporting each block read; throws Error
    // "Verification failed".
    void verifyflash(std::uint64_t addr, std::span<const std::uint8_t> data, const OnProgress& on_progress = {});
    // Writes the blocks of data from addr on, reporting each acknowledged block.
    void writeflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                             const OnProgress& on_progress = {});
    // Reads back and compares block by block, in the blocks writeflash_progress writes, so
    // that no block after the first bad one is read. Throws Error "Verification failed".
    void verifyflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                              const OnProgress& on_progress = {});
    // GO to ST_CODE_ADDR, then closes the port.
    void run();

    // Whether the chip was found as a bootloader that an earlier run had left in session,
    // rather than by an ACK.
    bool found_in_session() const { return found_in_session_; }

    std::string port;
    Bytes info;
    std::uint8_t ver = 0;
    std::string verstr;
    Bytes cmds;
    std::uint64_t pid = 0;
    std::optional<Device> device;
    std::string chipname;
    std::uint32_t option_address = 0;

protected:
    // Construction is split from identification so that the identify() of the most
    // derived type runs with that type's fields already set: subclasses are created
    // through create<T>(), never directly.
    Programmer(SerialPorts& ports, Clock& clock, const ConnectOptions& options)
        : ports_(ports), clock_(clock), options_(options) {}

    template <class T, class... Args>
    static std::unique_ptr<T> create(Args&&... args) {
        std::unique_ptr<T> programmer(new T(std::forward<Args>(args)...));
        programmer->identify();  // a failure destroys the object, which releases its port
        return programmer;
    }

    // Leaves the port open and synchronised, or throws.
    virtual void identify();
    // On a wired board, restarts the chip into its bootloader (boot_entry_sequence); does
    // nothing otherwise. Blocks for the sequence's pauses. Throws Error from the link.
    void enter_bootloader();
    // One synchronisation attempt on the open port: a synchronisation byte, and a second
    // one straight after it (no boot entry between) when the first met silence for the whole
    // read time-out. Returns what came back: an ACK, a bootloader in session (a NACK to the
    // second byte), or what the port did instead, with any bytes that came with the reply;
    // Answer::Lost when the line went away. Blocks up to two read time-outs. Throws only a
    // stop's Error.
    SyncAnswer synchronise();
    // Throws Error with the lost_text of the step under way once the line is lost; with the
    // stop's text instead where a stop came while the device took no data.
    void check_line() const;
    // Appends to the caller's list of ports passed over, if it gave one.
    void note_skipped(SkippedPort skipped);

    // Opens the port and, on a wired board, runs the boot entry after the open: a port whose
    // modem lines cannot be set is as useless to a wired board as one that does not open, so
    // both fail alike. Returns why the port could not be opened, the port closed again; nothing
    // once it is open.
    std::optional<std::string> open_port();

    SerialPorts& ports_;
    Clock& clock_;
    const ConnectOptions options_;

private:
    // Called at the start of each whole exchange with the chip (a synchronisation attempt,
    // a command with its replies, a block), never between the frames of one, so that the
    // bootloader is left waiting for a new command. Throws Error saying that the run was
    // stopped and what that leaves on the chip (stop_text), once the stop flag is set.
    void stop_point() const;
    SerialLink& link();
    Bytes readblock(std::uint64_t addr, std::size_t n);
    void writeblock(std::uint64_t addr, std::span<const std::uint8_t> block);
    // The verify has begun: the chip holds the firmware, not yet read back.
    void begin_verify();
    Bytes send_synch();
    void release_boot_select();

    std::unique_ptr<SerialLink> link_;
    RunStep step_ = RunStep::Connection;  // what a lost line cut short
    ChipState done_ = ChipState::Unchanged;
    bool found_in_session_ = false;
};

}  // namespace tamrixisp
