/*
 * Reports the opening steps of a session through the caller's log: the connection, the chip's
 * identity, then the unlock or erase. A SUCCESS line follows the call it reports, so a call that
 * throws leaves only the line that announced the step.
 */
#include "bootloader/steps.hpp"

namespace tamrixisp {
namespace {

void announce(const WaitFn& on_wait, Wait wait) {
    if (on_wait) on_wait(wait);
}

}  // namespace

void say_connected(const Programmer& isp, const LogFn& log) {
    log("SUCCESS: Connection established via " + isp.port + ".");
    if (isp.found_in_session()) log("INFO: " + isp.port + ": a bootloader still in session from an earlier run.");
}

void get_chip_info(Programmer& isp, const LogFn& log) {
    log("Getting chip info ...");
    isp.readinfo();
    log("SUCCESS: Found " + isp.chipname + " with bootloader v" + isp.verstr + ".");
}

void unlock_or_erase(Programmer& isp, const LogFn& log, EraseRequest request, const WaitFn& on_wait) {
    // A false readoption() is taken to mean a locked chip, which is unlocked even when the request
    // asks for no erase.
    if (!isp.readoption()) {
        log("Chip is locked, unlocking and erasing ...");
        announce(on_wait, Wait::Unlock);
        isp.unlock_and_resynchronise();
        log("SUCCESS: Chip is unlocked and erased.");
        // The unlock has erased the chip too, so a requested erase is already met.
        return;
    }
    if (request.note_already_unlocked) log("INFO: Chip is already unlocked.");
    if (!request.erase) return;
    log("Performing chip erase ...");
    announce(on_wait, Wait::Erase);
    isp.erase();
    log("SUCCESS: Chip is erased.");
}

std::string written_and_verified(std::uint64_t byte_count) {
    return "SUCCESS: " + std::to_string(byte_count) + " bytes written and verified.";
}

}  // namespace tamrixisp
