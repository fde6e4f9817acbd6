// Every step of a flash against every way the chip can fail it, end to end over a
// pseudo-terminal: the run must end with the expected line, status 1 (or, where the
// flasher rightly recovers, "DONE."), no GO after an error, and a free port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "flasher_run.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t IMAGE_SIZE = 600;  // three write blocks, three read blocks

struct MatrixCase {
    std::string name;
    std::vector<std::string> sim_args;
    std::string error;     // the expected error line's text; empty when the run succeeds
    bool lost = false;      // the device disappears or stops taking data: `error` is what follows "Lost <port> "
    bool vanishes = false;  // the device disappears
};

std::vector<MatrixCase> matrix() {
    std::vector<MatrixCase> cases;
    auto add = [&](std::string name, std::string fault, std::string error, std::vector<std::string> extra = {}) {
        const bool vanishes = fault.find(":Vanish") != std::string::npos;
        const bool lost = vanishes || fault.find(":Stall") != std::string::npos;
        extra.insert(extra.end(), {"--fault", fault});
        cases.push_back({std::move(name), std::move(extra), std::move(error), lost, vanishes});
    };
    const std::string not_acked = "Device has not acknowledged the command 0x";
    for (const std::string kind : {"Nack", "Silence", "WrongByte"}) {
        add("sync_" + kind, "Sync:" + kind + ":-1", "No MCU in boot mode found");
        add("get_" + kind, "Get:" + kind, not_acked + "00");
        add("get_id_" + kind, "GetId:" + kind, not_acked + "02");
        // A chip that refuses its option bytes is taken as locked and unlocked: a success.
        add("option_read_" + kind, "ReadCmd:" + kind + ":0", "");
        add("unlock_" + kind, "UnlockCmd:" + kind, not_acked + "92", {"--locked"});
        add("unlock_done_" + kind, "UnlockDone:" + kind, "Failed to unlock chip", {"--locked"});
        add("erase_" + kind, "EraseCmd:" + kind, not_acked + "44");
        add("erase_done_" + kind, "EraseDone:" + kind, "Failed to erase chip");
        for (int block = 0; block < 3; ++block) {
            const auto n = std::to_string(block);
            char address[16];
            std::snprintf(address, sizeof address, "0x%08x", 0x08000000 + block * 256);
            add("write_cmd_" + n + "_" + kind, "WriteCmd:" + kind + ":" + n, not_acked + "31");
            add("write_addr_" + n + "_" + kind, "WriteAddr:" + kind + ":" + n, "Failed to send address");
            add("write_data_" + n + "_" + kind, "WriteData:" + kind + ":" + n,
                std::string("Failed to write to address ") + address);
            const auto read = std::to_string(block + 1);  // read 0 is the option bytes
            add("read_cmd_" + n + "_" + kind, "ReadCmd:" + kind + ":" + read, not_acked + "11");
            add("read_len_" + n + "_" + kind, "ReadLen:" + kind + ":" + read, not_acked + (block < 2 ? "ff" : "57"));
        }
        add("go_" + kind, "GoCmd:" + kind, not_acked + "21");
        add("go_addr_" + kind, "GoAddr:" + kind, "Failed to send address");
    }
    add("get_Short", "Get:Short", "Failed to read info");
    add("get_id_Short", "GetId:Short", "Failed to read info");
    add("option_read_Short", "ReadData:Short:0", "");
    for (int block = 0; block < 3; ++block) {
        const auto n = std::to_string(block), read = std::to_string(block + 1);
        add("read_data_" + n + "_Short", "ReadData:Short:" + read, "Verification failed");
        add("read_data_" + n + "_Silence", "ReadData:Silence:" + read, "Verification failed");
        add("read_data_" + n + "_Corrupt", "ReadData:Corrupt:" + read, "Verification failed");
        add("read_data_" + n + "_CorruptLast", "ReadData:CorruptLast:" + read, "Verification failed");
        // Integrity: the chip claims success for a block it did not store as sent.
        add("write_data_" + n + "_DropWrite", "WriteData:DropWrite:" + n, "Verification failed");
        add("write_data_" + n + "_AlterWrite", "WriteData:AlterWrite:" + n, "Verification failed");
    }
    const std::string gone = " (the device was disconnected): ";
    const std::string unchanged = "during the connection" + gone + "the chip is unchanged";
    add("vanish_at_Sync", "Sync:Vanish", "while probing it (the device was disconnected)");
    add("vanish_at_Get", "Get:Vanish", unchanged);
    add("vanish_at_GetId", "GetId:Vanish", unchanged);
    add("vanish_at_EraseDone", "EraseDone:Vanish",
        "during the erase" + gone + "the chip may be partly or wholly erased; it was not started");
    add("vanish_at_WriteData", "WriteData:Vanish",
        "during the write" + gone + "the chip is erased and holds only part of the firmware; it was not started");
    add("vanish_at_ReadData", "ReadData:Vanish:1",
        "during the verify" + gone + "the firmware is written but not verified; it was not started");
    add("vanish_at_GoCmd", "GoCmd:Vanish",
        "during the start" + gone + "the firmware is written and verified; it may have started");
    add("vanish_at_unlock", "UnlockDone:Vanish",
        "during the unlock" + gone + "the chip may be partly or wholly erased; it was not started", {"--locked"});
    // The option read takes any failure for a locked chip, but not a lost line.
    add("vanish_at_option_read", "ReadLen:Vanish:0", unchanged);
    add("vanish_at_option_data", "ReadData:Vanish:0", unchanged);
    // The answer goes out, and the device takes none of the next command's bytes: each such
    // write costs its 1-second time-out.
    const std::string stalled = " (the device took no data for 1 s): ";
    add("stall_at_Get", "Get:Stall", "during the connection" + stalled + "the chip is unchanged");
    add("stall_at_EraseDone", "EraseDone:Stall",
        "during the write" + stalled + "the chip is erased and holds only part of the firmware; it was not started");
    add("stall_at_WriteData", "WriteData:Stall:1",
        "during the write" + stalled + "the chip is erased and holds only part of the firmware; it was not started");
    add("stall_at_ReadData", "ReadData:Stall:1",
        "during the verify" + stalled + "the firmware is written but not verified; it was not started");
    add("stall_at_GoCmd", "GoCmd:Stall",
        "during the start" + stalled + "the firmware is written and verified; it may have started");
    return cases;
}

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EndsWithTheRightLineAndNeverStartsAFailedChip) {
    const auto& c = GetParam();
    SimProcess sim(c.sim_args);
    TempDir files;
    const auto image = pattern(IMAGE_SIZE);
    const auto path = files.write("app.bin", image);

    ListedPorts ports({sim.path()});
    const auto start = std::chrono::steady_clock::now();
    const auto [status, out, err] = run_flasher({"-f", path}, ports);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!c.vanishes) {  // a vanished device has no port to reopen
        EXPECT_NO_THROW(QtSerialPorts().open(sim.path())) << "the port was left in use";
    }
    const auto report = sim.stop();

    if (c.lost) {
        EXPECT_EQ(status, 1);
        // One line, and the port is not named twice: its close is quiet.
        EXPECT_EQ(err, c.name == "vanish_at_Sync"
                           ? "INFO: Lost " + sim.path() + " " + c.error + "\nERROR: No MCU in boot mode found!\n"
                           : "ERROR: Lost " + sim.path() + " " + c.error + "!\n");
        EXPECT_THAT(out, Not(HasSubstr("DONE.")));
        EXPECT_EQ(report.at("gos"), "");
    } else if (c.error.empty()) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_THAT(out, HasSubstr("SUCCESS: 600 bytes written and verified.\nDONE.\n"));
        EXPECT_EQ(report.at("gos"), "0x08000000");
    } else {
        EXPECT_EQ(status, 1);
        // Before the error line, only the line that says why the port did not answer.
        const auto error_at = std::min(err.find("ERROR: "), err.size());
        EXPECT_THAT(err.substr(0, error_at), ::testing::AnyOf(::testing::IsEmpty(), StartsWith("INFO: ")));
        EXPECT_THAT(err.substr(error_at), StartsWith("ERROR: " + c.error));
        EXPECT_THAT(err, ::testing::EndsWith("!\n"));
        EXPECT_THAT(out, Not(HasSubstr("DONE.")));
        EXPECT_EQ(report.at("gos"), "") << "started a chip after an error";
    }
    // Every wait is bounded by a 1-second time-out; a handful of them is the most a run has.
    EXPECT_LT(seconds, 12.0) << "the run did not end within its time-outs";
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, ::testing::ValuesIn(matrix()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamrixisp::testing
