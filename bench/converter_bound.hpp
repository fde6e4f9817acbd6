#pragma once
// The least time of a run behind a USB converter, from the line model itself.

#include "flash_runs.hpp"

namespace tamrixisp::bench {

// Behind a converter a reply waits for the packet it goes in, and when that packet leaves
// depends on when the reply came, so no sum of counts gives the run's least time. The same
// run on the virtual clock, by a flasher that takes no time of its own, does: from each
// packet on, a slower client can only send later and be answered in the same packet or a
// later one. Only where the client starts and where it leaves its fixed erase pause does the
// timer stand where chance puts it; those two replies are allowed no wait at all.
double converter_bound(const FlashCase& c);

}  // namespace tamrixisp::bench
