/*
 * Supplies the real clock from std::chrono::steady_clock, whose starting point is arbitrary, so
 * only differences between now() values carry meaning.
 */
#include "bootloader/clock.hpp"

#include <chrono>
#include <thread>

namespace tamrixisp {
namespace {

class SteadyClock final : public Clock {
public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

Clock& system_clock() {
    // One instance shared by all callers, created on first use.
    static SteadyClock clock;
    return clock;
}

}  // namespace tamrixisp
