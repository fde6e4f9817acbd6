// The bootloader client against a chip that answers arbitrary bytes: the input is everything
// the chip says, handed out in order as the client reads. Once it runs out the chip is silent
// and every read waits out its time-out, on a virtual clock so that waiting costs nothing.
// Each operation must end with success or its Error, within the time its waits allow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bootloader/link.hpp"
#include "flash_session.hpp"
#include "sim/sim_link.hpp"

namespace {

using tamrixisp::Error;
using tamrixisp::ModemLine;
using tamrixisp::SerialLink;
using tamrixisp::SerialPorts;
using tamrixisp::sim::VirtualClock;

constexpr double READ_TIMEOUT = 1.0;
constexpr double ERASE_PAUSE = 1.0;  // the session erases at most once

// What the chip has still to say, and how many reads it left waiting.
struct Script {
    std::span<const std::uint8_t> replies;
    int timeouts = 0;
};

class ScriptedLink final : public SerialLink {
public:
    ScriptedLink(Script& script, VirtualClock& clock) : script_(script), clock_(clock) {}

    void write(std::span<const std::uint8_t>) override {}
    std::vector<std::uint8_t> read(std::size_t n) override {
        const std::size_t taken = std::min(n, script_.replies.size());
        std::vector<std::uint8_t> got(script_.replies.begin(), script_.replies.begin() + taken);
        script_.replies = script_.replies.subspan(taken);
        if (taken < n) {
            ++script_.timeouts;
            clock_.sleep(READ_TIMEOUT);
        }
        return got;
    }
    // The chip speaks only when read, so nothing is ever waiting to be dropped or taken.
    std::vector<std::uint8_t> read_waiting(std::size_t) override { return {}; }
    void discard_input() override {}
    // The fuzzed sessions run unwired: a line call would be a fault of the client.
    void set_line(ModemLine, bool) override { throw Error("the scripted link has no modem lines"); }
    void keep_lines_at_close() override { throw Error("the scripted link has no modem lines"); }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }
    std::optional<std::string> lost() const override { return std::nullopt; }

private:
    Script& script_;
    VirtualClock& clock_;
    bool open_ = true;
};

class ScriptedPorts final : public SerialPorts {
public:
    ScriptedPorts(Script& script, VirtualClock& clock) : script_(script), clock_(clock) {}

    std::vector<std::string> list() override { return {"/dev/ttyFUZZ0"}; }
    std::unique_ptr<SerialLink> open(const std::string&) override {
        return std::make_unique<ScriptedLink>(script_, clock_);
    }

private:
    Script& script_;
    VirtualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script{{data, size}};
    VirtualClock clock;
    ScriptedPorts ports(script, clock);
    const double start = clock.now();
    tamrixisp::fuzz::flash_session(ports, clock);
    // Only read time-outs and the erase pause may cost time: no other wait, no retry loop.
    if (clock.now() - start > script.timeouts * READ_TIMEOUT + ERASE_PAUSE) std::abort();
    return 0;
}
