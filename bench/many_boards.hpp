#pragma once
// Several simulated boards flashed at the same time, one flasher process per board, as a
// production bench does: what the batch moves per second against one board alone.

#include <cstddef>
#include <vector>

#include "flash_runs.hpp"

namespace tamrixisp::bench {

struct BoardsResult {
    std::size_t boards;
    double wall;          // seconds from starting the flashers until the last has ended
    double bytes_per_s;   // image bytes of all boards over the wall time
    double flashers_cpu;  // CPU seconds of all flashers
    double sims_cpu;      // CPU seconds of all simulators
};

// Flashes `c` onto `boards` simulated chips at once, each flasher with its own chip's port.
// Fails with Error when a board is not flashed and started.
BoardsResult flash_boards_at_once(const FlashCase& c, std::size_t boards);

}  // namespace tamrixisp::bench
