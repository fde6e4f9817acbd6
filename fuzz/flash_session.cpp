#include "flash_session.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "bootloader/programmer.hpp"

namespace tamrixisp::fuzz {
namespace {

// Two blocks, the second one short, so both block sizes go through write and read-back.
constexpr std::size_t IMAGE_SIZE = ST_PAGE_SIZE + 44;
// The image's second block lies beyond 32 bits here, which the client refuses to frame.
constexpr std::uint64_t TOP_BLOCK = 0xFFFF'FF00;

std::vector<std::uint8_t> image() {
    std::vector<std::uint8_t> bytes(IMAGE_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

template <class Operation>
void guarded(Operation operation) {
    try {
        operation();
    } catch (const Error&) {
        // the operation's own failure; the session goes on with the next one
    }
}

}  // namespace

void flash_session(SerialPorts& ports, Clock& clock) {
    std::unique_ptr<Programmer> isp;
    try {
        isp = Programmer::connect(ports, clock);
    } catch (const Error&) {
        return;  // no chip, so no operation to run
    }
    const auto data = image();
    guarded([&] { isp->readinfo(); });
    if (isp->readoption()) {
        guarded([&] { isp->erase(); });
    } else {
        guarded([&] { isp->unlock_and_resynchronise(); });
    }
    guarded([&] { isp->writeflash(ST_CODE_ADDR, data); });
    guarded([&] { isp->verifyflash(ST_CODE_ADDR, data); });
    guarded([&] { isp->writeflash(TOP_BLOCK, data); });
    guarded([&] { isp->lock(); });
    guarded([&] { isp->run(); });
}

}  // namespace tamrixisp::fuzz
