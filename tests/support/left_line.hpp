#pragma once
// The line a run of ours leaves on a pseudo-terminal when it cannot give the line its settings
// back (killed with SIGKILL): every setting as we ask it but the parity, which the driver
// drops, so that our next request changes nothing there. And a check that a line was given
// back exactly after a flash.

#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/line_text.hpp"
#include "pty_sim.hpp"

namespace tamrixisp::testing {

// At `speed`: the first request of an open does not carry the speed, so any speed will do.
inline termios left_by_a_killed_run(speed_t speed) {
    termios line{};
    ::cfmakeraw(&line);
    line.c_iflag = IGNPAR;
    line.c_cflag = CS8 | CREAD | CLOCAL | PARENB;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    ::cfsetspeed(&line, speed);
    return line;
}

// Every flag, the speed and the read wake-up.
inline void expect_same_line(const termios& got, const termios& expected) {
    EXPECT_EQ(describe_line(got), describe_line(expected));
    EXPECT_EQ(got.c_iflag, expected.c_iflag);
    EXPECT_EQ(got.c_oflag, expected.c_oflag);
    EXPECT_EQ(got.c_cflag, expected.c_cflag);
    EXPECT_EQ(got.c_lflag, expected.c_lflag);
    EXPECT_EQ(got.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(got.c_cc[VTIME], expected.c_cc[VTIME]);
}

// After a run that should have flashed `data` and started it: the line at `fd` is as it was
// left (`left`), and the chip, stopped, holds the image and was started.
inline void expect_flashed_and_line_given_back(int fd, const termios& left, SimProcess& sim,
                                               const std::vector<std::uint8_t>& data) {
    termios after{};
    ::tcgetattr(fd, &after);
    expect_same_line(after, left);
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
}

}  // namespace tamrixisp::testing
