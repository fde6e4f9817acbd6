#pragma once
// Holds a job's worker inside the simulated chip's answer to one step until the test lets
// it go on, so that a test acts (closes the window, say) while that job surely runs.

#include <functional>
#include <future>

#include "sim/chip.hpp"

namespace tamrixisp::testing {

class HeldStep {
public:
    // The `nth` time (from 0) the chip answers `step`.
    HeldStep(sim::Step step, int nth) : step_(step), nth_(nth) {}
    // The chip's on_step hook; it blocks the chip's caller at the step.
    std::function<void(sim::Step, int)> hook() {
        return [this](sim::Step step, int nth) {
            if (step != step_ || nth != nth_) return;
            arrived_.set_value();
            go_on_.get_future().wait();
        };
    }
    // Blocks until the worker has reached the step.
    void wait_until_arrived() { arrived_.get_future().wait(); }
    void go_on() { go_on_.set_value(); }

private:
    sim::Step step_;
    int nth_;
    std::promise<void> arrived_, go_on_;
};

}  // namespace tamrixisp::testing
