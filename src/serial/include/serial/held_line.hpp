#pragma once
// What a port's driver holds after our open, and whether the link can run on it: the one
// judgement, with its texts, of every platform's backend.

#include <optional>
#include <string>

namespace tamrixisp {

enum class StopBits { One, OneAndAHalf, Two };

// The settings that a driver may hold otherwise than asked, read back after the open.
struct HeldLine {
    std::optional<unsigned> baud;  // nothing for a speed that the system cannot name
    unsigned data_bits = 8;
    StopBits stop_bits = StopBits::One;
};

// Why a port whose driver holds `line` cannot carry the link: a speed other than 230400
// baud (a UART whose clock cannot make it, left by its driver at another), other data bits
// or stop bits. Nothing when it can. Parity is not judged: a pseudo-terminal never keeps
// it, and every UART can make it.
std::optional<std::string> unfit_line_reason(const HeldLine& line);

}  // namespace tamrixisp
