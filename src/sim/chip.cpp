#include "sim/chip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tamrixisp::sim {
namespace {

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
constexpr double LOCK_TIME = 0.01;

// `what` names the field for the error: "step", "kind".
template <class Enum, std::size_t N>
Enum enum_named(const std::array<std::string_view, N>& names, std::string_view name, const std::string& what) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
        std::string known;
        for (const auto known_name : names) known += (known.empty() ? "" : ", ") + std::string(known_name);
        throw Error("no fault " + what + " is named \"" + std::string(name) + "\" (the " + what + "s: " + known + ")");
    }
    return static_cast<Enum>(it - names.begin());
}

// A field of a fault read whole, in any locale: from_chars takes no sign "+" and no spaces.
template <class Number>
Number number_field(const std::string& field, const std::string& what) {
    Number number{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
    if (error != std::errc() || end != field.data() + field.size())
        throw Error("the fault's " + what + " \"" + field + "\" is not a number");
    return number;
}

bool is_info_reply(Step step) { return step == Step::Get || step == Step::GetId; }

}  // namespace

Chip::Chip(ChipConfig config)
    : config_(std::move(config)), flash_(config_.flash_size, 0xFF), option_(OPTION_SIZE, 0xFF) {
    option_[0] = config_.locked ? 0x00 : RDP_UNLOCKED;
    option_[1] = static_cast<std::uint8_t>(~option_[0]);
    if (config_.starts_in_firmware) state_ = State::Running;
}

void Chip::program_line(Line line, bool asserted, double now) {
    ++line_calls_;
    system_line(line, asserted, now);
}

void Chip::system_line(Line line, bool asserted, double now) {
    line_asserted_[static_cast<int>(line)] = asserted;
    const bool was_in_reset = std::exchange(in_reset_, config_.reset_pin && pin_active(*config_.reset_pin));
    if (in_reset_ && !was_in_reset) output_.clear();  // a reset cuts any reply short
    if (!in_reset_ && was_in_reset) start(now);
}

// Boot-select is sampled as reset is released.
void Chip::start(double now) {
    ++resets_;
    if (!boot_pin_active()) {
        state_ = State::Running;
        return;
    }
    state_ = State::AwaitSync;
    after_sync_ = false;
    listening_from_ = now + config_.startup_time;
}

Chip::Mode Chip::mode() const {
    if (in_reset_) return Mode::Reset;
    return state_ == State::Running ? Mode::Firmware : Mode::Bootloader;
}

std::vector<std::uint8_t> Chip::host_bytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& entry : transcript_)
        if (entry.from_host) bytes.push_back(entry.byte);
    return bytes;
}

std::vector<std::uint8_t> Chip::chip_bytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& entry : transcript_)
        if (!entry.from_host) bytes.push_back(entry.byte);
    return bytes;
}

void Chip::receive(std::uint8_t byte, double now) {
    if (vanished_ || stalled_) return;
    transcript_.push_back({true, byte});
    answered_ = false;
    const double at = arrival(now);
    if (config_.line_echoes) return queue({byte}, at);
    if (in_reset_ || at < listening_from_) return;  // held in reset, or still starting up
    take(byte, at);
    if (answered_) ++replies_;
}

// A pseudo-terminal hands over a whole burst at once, while a UART shifts the bytes in one
// after the other.
double Chip::arrival(double now) {
    host_line_ = std::max(now, host_line_) + byte_time();
    return host_line_;
}

void Chip::take(std::uint8_t byte, double now) {
    switch (state_) {
    case State::AwaitSync:
        // Anything but the synchronisation byte is noise to a bootloader that has not
        // measured the baud rate yet.
        if (byte == 0x7F && answer(Step::Sync, {ACK}, now)) {
            state_ = State::Command;
            after_sync_ = true;
        }
        return;
    case State::Command:
        if (std::exchange(after_sync_, false) && byte == 0x80) return;
        command_ = byte;
        state_ = State::Complement;
        return;
    case State::Complement:
        state_ = State::Command;
        if (byte != static_cast<std::uint8_t>(command_ ^ 0xFF)) return nack(now);
        args_.clear();
        return dispatch(command_, now);
    case State::Address:
        args_.push_back(byte);
        if (args_.size() == 5) on_address(now);
        return;
    case State::ReadLength:
        args_.push_back(byte);
        if (args_.size() == 2) on_read_length(now);
        return;
    case State::WriteBlock:
        args_.push_back(byte);
        if (args_.size() == std::size_t{args_[0]} + 3) on_write_block(now);
        return;
    case State::EraseArgs:
        args_.push_back(byte);
        on_erase_args(now);
        return;
    case State::Running:
        if (!config_.firmware_says.empty()) queue(config_.firmware_says, now + config_.latency);
        return;
    case State::Gone:
        return;
    }
}

void Chip::dispatch(std::uint8_t command, double now) {
    switch (command) {
    case 0x00: {
        std::vector<std::uint8_t> commands{0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                           config_.extended_erase ? std::uint8_t{0x44} : std::uint8_t{0x43},
                                           0x63, 0x73, 0x82, 0x92};
        std::vector<std::uint8_t> reply{ACK, static_cast<std::uint8_t>(commands.size()), config_.version};
        reply.insert(reply.end(), commands.begin(), commands.end());
        reply.push_back(ACK);
        answer(Step::Get, reply, now);
        return;
    }
    case 0x01:
        queue({ACK, config_.version, 0x00, 0x00, ACK}, now + config_.latency);
        return;
    case 0x02: {
        std::vector<std::uint8_t> reply{ACK, static_cast<std::uint8_t>(config_.pid.size() - 1)};
        reply.insert(reply.end(), config_.pid.begin(), config_.pid.end());
        reply.push_back(ACK);
        answer(Step::GetId, reply, now);
        return;
    }
    case 0x11:
    case 0x31:
    case 0x21: {
        const bool go = command == 0x21;
        if (locked() && !go) return nack(now);
        const Step step = go ? Step::GoCmd : command == 0x11 ? Step::ReadCmd : Step::WriteCmd;
        if (answer(step, {ACK}, now)) {
            target_ = go ? Target::Go : command == 0x11 ? Target::Read : Target::Write;
            state_ = State::Address;
        }
        return;
    }
    case 0x43:
    case 0x44:
        if ((command == 0x44) != config_.extended_erase || locked()) return nack(now);
        if (answer(Step::EraseCmd, {ACK}, now)) state_ = State::EraseArgs;
        return;
    case 0x92:
        if (answer(Step::UnlockCmd, {ACK}, now)) {
            mass_erase();
            option_[0] = RDP_UNLOCKED;
            answer(Step::UnlockDone, {ACK}, now, config_.erase_time);
            state_ = State::AwaitSync;  // the chip resets once protection is gone
        }
        return;
    case 0x82:
        if (answer(Step::LockCmd, {ACK}, now)) {
            option_[0] = 0x00;
            answer(Step::LockDone, {ACK}, now, LOCK_TIME);
            state_ = State::AwaitSync;
        }
        return;
    default:
        nack(now);
    }
}

void Chip::on_address(double now) {
    state_ = State::Command;
    if ((args_[0] ^ args_[1] ^ args_[2] ^ args_[3]) != args_[4]) return nack(now);
    address_ = static_cast<std::uint32_t>(args_[0] << 24 | args_[1] << 16 | args_[2] << 8 | args_[3]);
    args_.clear();
    switch (target_) {
    case Target::Read:
        if (!readable(address_, 1)) return nack(now);
        if (answer(Step::ReadAddr, {ACK}, now)) state_ = State::ReadLength;
        return;
    case Target::Write:
        if (!writable(address_, 1)) return nack(now);
        if (answer(Step::WriteAddr, {ACK}, now)) state_ = State::WriteBlock;
        return;
    case Target::Go:
        if (answer(Step::GoAddr, {ACK}, now)) {
            gos_.push_back(address_);
            go_times_.push_back(now);
            state_ = State::Running;
        }
        return;
    }
}

void Chip::on_read_length(double now) {
    state_ = State::Command;
    const std::size_t n = std::size_t{args_[0]} + 1;
    if (args_[1] != static_cast<std::uint8_t>(args_[0] ^ 0xFF) || !readable(address_, n)) return nack(now);
    if (!answer(Step::ReadLen, {ACK}, now)) return;
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t addr = address_ + i;
        data[i] = addr >= config_.opt_addr && addr < config_.opt_addr + OPTION_SIZE
                      ? option_[addr - config_.opt_addr]
                      : flash_[addr - FLASH_START];
    }
    answer(Step::ReadData, data, now);
}

void Chip::on_write_block(double now) {
    state_ = State::Command;
    const std::size_t n = std::size_t{args_[0]} + 1;
    std::uint8_t checksum = args_[0];
    for (std::size_t i = 1; i <= n; ++i) checksum ^= args_[i];
    if (checksum != args_.back() || !writable(address_, n)) return nack(now);
    const Fault* fault = fault_for(Step::WriteData);
    if (!answer(Step::WriteData, {ACK}, now, config_.program_time)) return;
    if (fault && fault->kind == FaultKind::DropWrite) return;
    auto* cell = &flash_[address_ - FLASH_START];
    for (std::size_t i = 0; i < n; ++i) cell[i] &= args_[1 + i];  // programming only clears bits
    if (fault && fault->kind == FaultKind::AlterWrite) cell[0] ^= 0xFF;
}

void Chip::on_erase_args(double now) {
    // Only the mass-erase forms are modelled: FF FF 00 for 0x44, FF 00 for 0x43. The chip
    // keeps its own copy of these, as of its addresses, so that a wrong constant in the
    // client cannot agree with itself in a test.
    const std::vector<std::uint8_t> mass = config_.extended_erase
                                               ? std::vector<std::uint8_t>{0xFF, 0xFF, 0x00}
                                               : std::vector<std::uint8_t>{0xFF, 0x00};
    if (!std::equal(args_.begin(), args_.end(), mass.begin())) {
        state_ = State::Command;
        return nack(now);
    }
    if (args_.size() < mass.size()) return;
    state_ = State::Command;
    if (answer(Step::EraseDone, {ACK}, now, config_.erase_time)) mass_erase();
}

void Chip::mass_erase() { std::fill(flash_.begin(), flash_.end(), 0xFF); }

const Fault* Chip::fault_for(Step step) const {
    const int occurrence = counts_[static_cast<int>(step)];
    for (const auto& fault : config_.faults)
        if (fault.step == step && (fault.nth == -1 || fault.nth == occurrence)) return &fault;
    return nullptr;
}

bool Chip::answer(Step step, std::vector<std::uint8_t> reply, double now, double extra_delay) {
    const Fault* fault = fault_for(step);
    if (config_.on_step) config_.on_step(step, counts_[static_cast<int>(step)]);
    ++counts_[static_cast<int>(step)];
    const double at = now + config_.latency + extra_delay;
    if (!fault) {
        queue(reply, at);
        return true;
    }
    const std::size_t data_at = is_info_reply(step) ? 2 : 0;     // skip ACK and length
    const std::size_t data_after = is_info_reply(step) ? 1 : 0;  // the closing ACK
    switch (fault->kind) {
    case FaultKind::Nack:
        queue({NACK}, at);
        return false;
    case FaultKind::Silence:
        return false;
    case FaultKind::WrongByte:
        queue({0x55}, at);
        return false;
    case FaultKind::Short:
        reply.erase(reply.end() - static_cast<std::ptrdiff_t>(data_after + 1));
        break;
    case FaultKind::Corrupt:
        reply[std::min(data_at, reply.size() - 1)] ^= 0xFF;
        break;
    case FaultKind::CorruptLast:
        reply[reply.size() - 1 - data_after] ^= 0xFF;
        break;
    case FaultKind::Vanish:
        vanished_ = true;
        state_ = State::Gone;
        output_.clear();
        return false;
    case FaultKind::Delay:
        queue(reply, at + fault->delay);
        return true;
    case FaultKind::Stall:
        stalled_ = true;
        break;
    case FaultKind::DropWrite:
    case FaultKind::AlterWrite:
        break;
    }
    queue(reply, at);
    return true;
}

void Chip::queue(const std::vector<std::uint8_t>& bytes, double at) {
    answered_ = answered_ || !bytes.empty();
    // One byte at a time on the chip's line: a reply waits for the one still going out.
    for (const auto byte : bytes) {
        chip_line_ = std::max(at, chip_line_) + byte_time();
        output_.push_back({chip_line_, byte});
        if (config_.usb_latency > 0) pack(output_.back());
    }
}

// The converter between the chip's UART and the host sends what it has received in USB
// packets: a packet goes as soon as it is full, or when the latency timer runs out. The timer
// restarts with every packet, and when it runs out with nothing received the converter sends
// its status bytes alone, which restarts it too; so packets fall every timer period after the
// last one until one fills up. `byte` has just arrived (its time is that of its last bit); it
// gets the time its packet reaches the host.
void Chip::pack(TimedByte& byte) {
    const double timer = config_.usb_latency;
    const double arrived = byte.at;
    if (packet_fill_ > 0 && last_packet_ + timer <= arrived) {  // the waiting packet went on the timer
        packet_fill_ = 0;
        last_packet_ += timer;
    }
    if (packet_fill_ == 0) last_packet_ += timer * std::floor((arrived - last_packet_) / timer);  // empty ones
    if (++packet_fill_ < USB_PACKET_DATA) {
        byte.at = last_packet_ + timer;
        return;
    }
    // Full: it goes now, with the bytes that waited in it.
    const auto waiting = static_cast<std::ptrdiff_t>(std::min(packet_fill_, output_.size()));
    for (auto it = output_.end() - waiting; it != output_.end(); ++it) it->at = arrived;
    packet_fill_ = 0;
    last_packet_ = arrived;
}

bool Chip::readable(std::uint64_t addr, std::uint64_t size) const {
    const bool in_option = addr >= config_.opt_addr && addr + size <= config_.opt_addr + OPTION_SIZE;
    return in_option || writable(addr, size);
}

bool Chip::writable(std::uint64_t addr, std::uint64_t size) const {
    return addr >= FLASH_START && addr + size <= std::uint64_t{FLASH_START} + config_.flash_size;
}

namespace {

std::vector<std::string> colon_fields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1)
        fields.push_back(text.substr(from, colon - from));
    fields.push_back(text.substr(from));
    return fields;
}

}  // namespace

StepAt parse_step_at(const std::string& text) {
    const auto fields = colon_fields(text);
    if (fields.size() != 2) throw Error("a step reads step:nth, not " + text);
    return {enum_named<Step>(STEP_NAMES, fields[0], "step"), number_field<int>(fields[1], "nth")};
}

Fault parse_fault(const std::string& text) {
    const auto fields = colon_fields(text);
    if (fields.size() < 2 || fields.size() > 4) throw Error("a fault reads step:kind[:nth[:delay]], not " + text);
    Fault fault{enum_named<Step>(STEP_NAMES, fields[0], "step"), enum_named<FaultKind>(KIND_NAMES, fields[1], "kind")};
    if (fields.size() > 2) fault.nth = number_field<int>(fields[2], "nth");
    if (fields.size() > 3) fault.delay = number_field<double>(fields[3], "delay");
    return fault;
}

}  // namespace tamrixisp::sim
