#pragma once
// A terminal's line settings as people write them ("230400 8E1 none"), for messages and
// for the tests that compare what each end of a line holds.

#include <termios.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace tamrixisp {

// The rate in baud of a termios speed constant (B9600 gives 9600); nothing for B0 and for
// a speed outside the table.
inline std::optional<unsigned> baud_of(speed_t speed) {
    static constexpr std::pair<speed_t, unsigned> SPEEDS[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},         {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},       {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},   {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
        {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    const auto* known = std::find_if(std::begin(SPEEDS), std::end(SPEEDS), [&](const auto& s) { return s.first == speed; });
    if (known == std::end(SPEEDS)) return std::nullopt;
    return known->second;
}

inline unsigned data_bits_of(const termios& line) {
    switch (line.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

inline unsigned stop_bits_of(const termios& line) { return (line.c_cflag & CSTOPB) != 0 ? 2 : 1; }

// Speed, data bits, parity, stop bits and flow control: "230400 8E1 none", "9600 7O2 rtscts".
inline std::string describe_line(const termios& line) {
    const auto baud = baud_of(::cfgetospeed(&line));
    std::string text = baud ? std::to_string(*baud) : "other";
    text += " " + std::to_string(data_bits_of(line));
    text += (line.c_cflag & PARENB) == 0 ? 'N' : (line.c_cflag & PARODD) != 0 ? 'O' : 'E';
    text += std::to_string(stop_bits_of(line));
    const bool hardware = (line.c_cflag & CRTSCTS) != 0, software = (line.c_iflag & (IXON | IXOFF)) != 0;
    text += hardware && software ? " rtscts,xonxoff" : hardware ? " rtscts" : software ? " xonxoff" : " none";
    return text;
}

}  // namespace tamrixisp
