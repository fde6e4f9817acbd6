#pragma once
// The steps that both front ends run in the same way, with the status lines they print.

#include <cstdint>
#include <functional>
#include <string>

#include "bootloader/programmer.hpp"

namespace tamrixisp {

// One status line.
using LogFn = std::function<void(const std::string&)>;

// Logs "SUCCESS: Connection established via <port>.", and after it, when the chip was found
// still in session from an earlier run, the line that says so.
void say_connected(const Programmer& isp, const LogFn& log);

// Logs "Getting chip info ...", runs readinfo and logs the chip and bootloader found.
// Throws Error as readinfo does.
void get_chip_info(Programmer& isp, const LogFn& log);

// What an unlocked chip is asked for: the command line's -u notes that it is unlocked
// already, and only a run that erases or flashes erases it.
struct EraseRequest {
    bool note_already_unlocked = false;
    bool erase = true;
};

// The waits of a second or more that unlock_or_erase makes, while the chip erases its flash.
enum class Wait { Unlock, Erase };
using WaitFn = std::function<void(Wait)>;

// A read-protected chip is always unlocked, which erases it; an unlocked one is erased as
// requested. Blocks for the unlock or the erase pause; on_wait, when given, is called as
// that wait begins, after the step's first line. Throws Error from either.
void unlock_or_erase(Programmer& isp, const LogFn& log, EraseRequest request = {}, const WaitFn& on_wait = {});

// "SUCCESS: <n> bytes written and verified."
std::string written_and_verified(std::uint64_t byte_count);

}  // namespace tamrixisp
