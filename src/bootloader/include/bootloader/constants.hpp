#pragma once
// Bootloader protocol constants and the table of supported chips.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrixisp {

inline constexpr std::uint32_t ST_BAUD = 230400;      // link speed, 8E1, no flow control
inline constexpr std::size_t ST_PAGE_SIZE = 256;      // largest block of one Read/Write Memory
inline constexpr std::uint32_t ST_FLASH_ADDR = 0x08000000;  // start of flash
inline constexpr std::uint32_t ST_CODE_ADDR = 0x08000000;   // raw images load here; GO jumps here
inline constexpr std::uint32_t ST_SRAM_ADDR = 0x20000000;   // start of SRAM

inline constexpr double ST_READ_TIMEOUT = 1.0;   // seconds one read call may take as a whole
// Seconds a write may wait with none of its bytes taken: a device that has stopped reading (a
// bridge's firmware hung, a line held by flow control) must not hold the run for ever.
inline constexpr double ST_WRITE_TIMEOUT = 1.0;
inline constexpr double ST_ERASE_PAUSE = 1.0;    // seconds to wait after a mass erase before its ACK
inline constexpr std::size_t ST_OPTION_BYTES = 8;  // option bytes read to test for read protection
// Arguments of a mass erase: a page count of 0xFFFF (Extended Erase) or 0xFF (Erase), then
// the checksum of that count.
inline constexpr std::array<std::uint8_t, 3> ST_MASS_ERASE_X{0xFF, 0xFF, 0x00};
inline constexpr std::array<std::uint8_t, 2> ST_MASS_ERASE{0xFF, 0x00};

inline constexpr std::uint8_t ST_CMD_GET = 0x00;       // Get: version and supported commands
inline constexpr std::uint8_t ST_CMD_VER = 0x01;       // Get Version
inline constexpr std::uint8_t ST_CMD_PID = 0x02;       // Get ID: product ID
inline constexpr std::uint8_t ST_CMD_READ = 0x11;      // Read Memory
inline constexpr std::uint8_t ST_CMD_WRITE = 0x31;     // Write Memory
inline constexpr std::uint8_t ST_CMD_ERASE = 0x43;     // Erase (one-byte page count form)
inline constexpr std::uint8_t ST_CMD_ERASE_X = 0x44;   // Extended Erase (two-byte page count form)
inline constexpr std::uint8_t ST_CMD_GO = 0x21;        // Go: jump to an address
inline constexpr std::uint8_t ST_CMD_W_LOCK = 0x63;    // Write Protect
inline constexpr std::uint8_t ST_CMD_W_UNLOCK = 0x73;  // Write Unprotect
inline constexpr std::uint8_t ST_CMD_R_LOCK = 0x82;    // Readout Protect
inline constexpr std::uint8_t ST_CMD_R_UNLOCK = 0x92;  // Readout Unprotect (erases the flash)

inline constexpr std::uint8_t ST_REPLY_ACK = 0x79;   // acknowledge
inline constexpr std::uint8_t ST_REPLY_NACK = 0x1F;  // not acknowledge
inline constexpr std::uint8_t ST_REPLY_BUSY = 0xAA;  // busy
inline constexpr std::uint8_t ST_SYNCH = 0x7F;       // first byte after reset: lets the chip measure the baud rate

struct Device {
    std::string_view name;   // shown to the user
    std::uint32_t id;        // product ID from Get ID
    std::uint32_t opt_addr;  // address of the option bytes
};

inline constexpr std::array<Device, 1> DEVICES{{
    {"TAMRIX", 0x430, 0x1FFFF800},
}};

}  // namespace tamrixisp
