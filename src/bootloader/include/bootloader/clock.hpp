#pragma once

namespace tamrixisp {

// Time in seconds as a real number. Tests substitute a virtual clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    // Blocks for the given seconds.
    virtual void sleep(double seconds) = 0;
};

// Monotonic, so that a clock adjustment cannot stretch or cut a deadline or a timing.
Clock& system_clock();

}  // namespace tamrixisp
