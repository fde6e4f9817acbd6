#include "bootloader/programmer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/error.hpp"
#include "base/hex_digits.hpp"

namespace tamrixisp {
namespace {

// The product ID may be any length; the message shows all of it, at least four digits.
std::string hex_of_big_endian(std::span<const std::uint8_t> bytes) {
    std::string digits;
    for (const auto byte : bytes) digits += hex_digits(byte, 2);
    const auto first = digits.find_first_not_of('0');
    digits.erase(0, std::min(first, digits.size()));
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return digits;
}

// Calls each_block(address, block) for the blocks of data from addr on, so that every
// pass over an image cuts it where Write Memory and Read Memory do.
template <class EachBlock>
void for_each_block(std::uint64_t addr, std::span<const std::uint8_t> data, EachBlock each_block) {
    for (std::size_t pos = 0; pos < data.size(); pos += ST_PAGE_SIZE)
        each_block(addr + pos, data.subspan(pos, std::min(ST_PAGE_SIZE, data.size() - pos)));
}

void report(const Programmer::OnProgress& on_progress, std::size_t n) {
    if (on_progress) on_progress(n);
}

std::string version_text(std::uint8_t ver) {
    char text[8];
    std::snprintf(text, sizeof text, "%x.%x", ver >> 4, ver & 7);
    return text;
}

// A firmware's burst arrives together; this many bytes of it are enough to recognise it.
constexpr std::size_t ANSWER_BYTES_SHOWN = 8;

}  // namespace

std::unique_ptr<Programmer> Programmer::connect(SerialPorts& ports, Clock& clock, const ConnectOptions& options) {
    return create<Programmer>(ports, clock, options);
}

void Programmer::identify() {
    for (const auto& name : ports_.list()) {
        port = name;
        if (auto why = open_port()) {
            note_skipped({name, std::move(*why), {}});
            continue;
        }
        auto answer = synchronise();
        if (answer.found()) return;
        note_skipped({name, {}, std::move(answer)});
        close();
    }
    stop_point();  // a stop during the last port's probe is no port without a chip
    throw Error("No MCU in boot mode found");
}

std::optional<std::string> Programmer::open_port() {
    try {
        open();
        enter_bootloader();
        return std::nullopt;
    } catch (const std::exception& error) {
        close();  // a port whose lines failed is open: it is given back before the error
        return error.what();
    }
}

void Programmer::note_skipped(SkippedPort skipped) {
    if (options_.skipped) options_.skipped->push_back(std::move(skipped));
}

void Programmer::enter_bootloader() { run_sequence(link(), clock_, boot_entry_sequence(options_.wiring)); }

SyncAnswer Programmer::synchronise() {
    stop_point();
    auto answer = judge_answer(send_synch());
    // A bootloader that an earlier run left in session takes 0x7F for a command and waits, in
    // silence, for its complement; a second 0x7F is the wrong complement, which it refuses
    // before it waits for a command again. A chip that came up too late for the first byte
    // acknowledges the second. No stop point stands between the two: a stop there would
    // leave the bootloader in the middle of a command.
    if (answer.kind == Answer::Silence) answer = judge_second_answer(send_synch());
    // A lost line does nothing from its loss on, so one look after both bytes covers every call.
    if (auto reason = link().lost()) answer = lost_answer(std::move(*reason));
    found_in_session_ = answer.kind == Answer::InSession;
    return answer;
}

// One byte 0x7F, and what came back within the read time-out, or as the line is lost.
Programmer::Bytes Programmer::send_synch() {
    auto& line = link();
    line.discard_input();  // a stale byte, or what a running firmware said, must not pass for the answer
    const std::array<std::uint8_t, 1> synch{ST_SYNCH};
    line.write(synch);
    auto reply = line.read(1);  // checkreply, keeping the byte to say what the port did
    if (!reply.empty() && reply[0] != ST_REPLY_ACK) {
        const auto rest = line.read_waiting(ANSWER_BYTES_SHOWN - 1);
        reply.insert(reply.end(), rest.begin(), rest.end());
    }
    return reply;
}

void Programmer::check_line() const {
    if (!link_) return;
    const auto reason = link_->lost();
    if (!reason) return;
    // A device that takes nothing holds a stop up for the write's time-out, after which the
    // stop the user asked for is what the run says.
    if (*reason == DEVICE_TOOK_NO_DATA) stop_point();
    throw Error(lost_text(port, step_, done_, *reason));
}

void Programmer::open() {
    link_ = ports_.open(port);
    if (options_.wiring.drop_at_close_harms()) link_->keep_lines_at_close();
}

void Programmer::stop_point() const {
    if (options_.stop != nullptr && options_.stop->load()) throw Error(stop_text(done_));
}

void Programmer::close() {
    if (is_open()) release_boot_select();
    if (link_) link_->close();
    link_.reset();
}

void Programmer::release_boot_select() {
    try {
        run_sequence(*link_, clock_, boot_release_sequence(options_.wiring));
    } catch (const std::exception&) {
        // A port that fails now has failed the run already, or will at its next exchange;
        // that error is the one to report, and the close must still happen.
    }
}

bool Programmer::is_open() const { return link_ && link_->is_open(); }

SerialLink& Programmer::link() {
    if (!is_open()) throw Error("Port " + port + " is not open");
    return *link_;
}

void Programmer::write(std::span<const std::uint8_t> bytes) {
    link().write(bytes);
    check_line();
}

Programmer::Bytes Programmer::read(std::size_t n) {
    auto got = link().read(n);
    check_line();
    return got;
}

void Programmer::discard_input() {
    link().discard_input();
    check_line();
}

bool Programmer::checkreply() {
    const auto reply = read(1);
    return reply.size() == 1 && reply[0] == ST_REPLY_ACK;
}

void Programmer::sendcommand(std::uint8_t command) {
    const std::array<std::uint8_t, 2> frame{command, static_cast<std::uint8_t>(command ^ 0xFF)};
    write(frame);
    if (!checkreply())
        throw Error("Device has not acknowledged the command 0x" + hex_digits(command, 2));
}

void Programmer::sendaddress(std::uint64_t addr) {
    if (addr > 0xFFFFFFFFu) throw Error("Address 0x" + hex_digits(addr, 8) + " is beyond 32 bits");
    std::array<std::uint8_t, 5> frame{};
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(addr >> (24 - 8 * i));
    frame[4] = frame[0] ^ frame[1] ^ frame[2] ^ frame[3];
    write(frame);
    if (!checkreply()) throw Error("Failed to send address");
}

Programmer::Bytes Programmer::readinfostream(std::uint8_t command) {
    stop_point();
    sendcommand(command);
    const auto length = read(1);
    if (length.empty())
        throw Error("Device has not sent the reply length for the command 0x" + hex_digits(command, 2));
    auto block = read(std::size_t{length[0]} + 1);
    if (!checkreply()) throw Error("Failed to read info");
    return block;
}

void Programmer::readinfo() {
    info = readinfostream(ST_CMD_GET);
    if (info.empty()) throw Error("Device has sent an empty reply to Get");
    ver = info[0];
    verstr = version_text(ver);
    cmds.assign(info.begin() + 1, info.end());

    const auto id = readinfostream(ST_CMD_PID);
    pid = 0;
    for (const auto byte : id) pid = (pid << 8) | byte;
    // An ID longer than 64 bits cannot be in the table; pid then holds only its low bytes.
    const bool fits =
        id.size() <= 8 || std::all_of(id.begin(), id.end() - 8, [](auto b) { return b == 0; });

    device.reset();
    for (const auto& row : DEVICES)
        if (fits && row.id == pid) device = row;
    if (!device) throw Error("Unsupported chip (ID: 0x" + hex_of_big_endian(id) + ")");
    chipname = std::string(device->name);
    option_address = device->opt_addr;
}

bool Programmer::readoption() {
    stop_point();  // outside the guard: a stop is no sign of a locked chip
    try {
        readblock(option_address, ST_OPTION_BYTES);
        return true;
    } catch (const std::exception&) {
        // a read-protected chip refuses Read Memory
    }
    check_line();  // neither is a lost line
    return false;
}

void Programmer::unlock() {
    stop_point();
    step_ = RunStep::Unlock;
    sendcommand(ST_CMD_R_UNLOCK);
    if (!checkreply()) throw Error("Failed to unlock chip");
    done_ = ChipState::Erased;
}

void Programmer::unlock_and_resynchronise() {
    unlock();
    stop_point();
    sendcommand(ST_SYNCH);
    readoption();  // its answer changes nothing: the unlock has erased the chip either way
}

void Programmer::lock() {
    stop_point();
    step_ = RunStep::Lock;
    sendcommand(ST_CMD_R_LOCK);
    if (!checkreply()) throw Error("Failed to lock chip");
}

void Programmer::erase() {
    stop_point();
    step_ = RunStep::Erase;
    if (std::find(cmds.begin(), cmds.end(), ST_CMD_ERASE_X) != cmds.end()) {
        sendcommand(ST_CMD_ERASE_X);
        write(ST_MASS_ERASE_X);
    } else {
        sendcommand(ST_CMD_ERASE);
        write(ST_MASS_ERASE);
    }
    clock_.sleep(ST_ERASE_PAUSE);
    if (!checkreply()) throw Error("Failed to erase chip");
    done_ = ChipState::Erased;
}

Programmer::Bytes Programmer::readflash(std::uint64_t addr, std::size_t size, const OnProgress& on_progress) {
    Bytes result;
    result.reserve(size);
    while (size > 0) {
        const auto n = std::min(size, ST_PAGE_SIZE);
        stop_point();
        const auto block = readblock(addr, n);
        result.insert(result.end(), block.begin(), block.end());
        report(on_progress, n);
        addr += n;
        size -= n;
    }
    return result;
}

Programmer::Bytes Programmer::readblock(std::uint64_t addr, std::size_t n) {
    sendcommand(ST_CMD_READ);
    sendaddress(addr);
    sendcommand(static_cast<std::uint8_t>(n - 1));
    return read(n);
}

void Programmer::writeblock(std::uint64_t addr, std::span<const std::uint8_t> block) {
    // One frame: length byte, data, checksum, so that the line sees them back to back.
    Bytes frame;
    frame.reserve(block.size() + 2);
    auto checksum = static_cast<std::uint8_t>(block.size() - 1);
    frame.push_back(checksum);
    for (const auto byte : block) checksum ^= byte;
    frame.insert(frame.end(), block.begin(), block.end());
    frame.push_back(checksum);

    stop_point();
    step_ = RunStep::Write;
    sendcommand(ST_CMD_WRITE);
    sendaddress(addr);
    write(frame);
    if (!checkreply()) throw Error("Failed to write to address 0x" + hex_digits(addr, 8));
    done_ = ChipState::PartlyWritten;
}

void Programmer::writeflash(std::uint64_t addr, std::span<const std::uint8_t> data) { writeflash_progress(addr, data); }

void Programmer::verifyflash(std::uint64_t addr, std::span<const std::uint8_t> data, const OnProgress& on_progress) {
    // An image of several segments is verified one call each: each call's end says
    // verified, and the next call's start takes it back.
    begin_verify();
    const auto readback = readflash(addr, data.size(), on_progress);
    if (!std::equal(readback.begin(), readback.end(), data.begin(), data.end()))
        throw Error("Verification failed");
    done_ = ChipState::Verified;
}

void Programmer::writeflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                                     const OnProgress& on_progress) {
    for_each_block(addr, data, [&](std::uint64_t at, std::span<const std::uint8_t> block) {
        writeblock(at, block);
        report(on_progress, block.size());
    });
}

void Programmer::verifyflash_progress(std::uint64_t addr, std::span<const std::uint8_t> data,
                                      const OnProgress& on_progress) {
    begin_verify();
    for_each_block(addr, data, [&](std::uint64_t at, std::span<const std::uint8_t> block) {
        if (!std::ranges::equal(readflash(at, block.size()), block)) throw Error("Verification failed");
        report(on_progress, block.size());
    });
    done_ = ChipState::Verified;
}

void Programmer::begin_verify() {
    step_ = RunStep::Verify;
    done_ = ChipState::Unverified;
}

void Programmer::run() {
    stop_point();
    step_ = RunStep::Start;
    sendcommand(ST_CMD_GO);
    sendaddress(ST_CODE_ADDR);
    close();
}

}  // namespace tamrixisp
