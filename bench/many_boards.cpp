/*
 * Starts every simulator before the clock, then forks all flashers before waiting for one, so that
 * their runs overlap. CPU time is split by subtraction: the flashers' own sum is taken from what
 * all children used.
 */
#include "many_boards.hpp"

#include <sstream>

#include "base/error.hpp"
#include "child.hpp"

namespace tamrixisp::bench {

BoardsResult flash_boards_at_once(const FlashCase& c, std::size_t boards) {
    std::vector<std::unique_ptr<testing::SimProcess>> sims;
    for (std::size_t i = 0; i < boards; ++i) sims.push_back(start_sim(c));
    const double cpu_before = children_cpu_seconds();
    const double start = wall_seconds();
    std::vector<Child> flashers;
    for (const auto& sim : sims) {
        const std::string port = sim->path();
        flashers.push_back(fork_child([&] { return flash_in_child(port, c); }));
    }
    double flashers_cpu = 0;
    // Reaping in start order still times the slowest flasher, since the loop ends only when all
    // have.
    for (auto& flasher : flashers) {
        const Reaped reaped = reap(flasher.pid);
        std::istringstream result(take_result(flasher));
        // An empty result leaves -1 here and so counts as a failure.
        int status = -1;
        result >> status;
        if (!reaped.succeeded || status != 0) throw Error(c.image + " on one of several boards did not flash: " + result.str());
        flashers_cpu += reaped.usage.cpu_seconds;
    }
    // Taken before the simulators stop, which keeps their shutdown out of the wall time.
    const double wall = wall_seconds() - start;
    for (auto& sim : sims)
        if (sim->stop().at("gos") != "0x08000000") throw Error(c.image + ": a board of several was not started");
    const double all_cpu = children_cpu_seconds() - cpu_before;
    // For example, 4 boards of 8192 bytes in 2 s give 16384 bytes/s.
    return {boards, wall, static_cast<double>(boards * c.size) / wall, flashers_cpu, all_cpu - flashers_cpu};
}

}  // namespace tamrixisp::bench
