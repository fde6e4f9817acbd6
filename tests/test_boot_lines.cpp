// Boot entry through the adapter's DTR and RTS lines, in-process on the virtual clock: the
// wiring's values, the sequences, hands-free runs of the command line and the port-bound
// programmer against a simulated chip whose pins follow the lines, and the lines that say
// why no chip answered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "bootloader/boot_wiring.hpp"
#include "desktop/port_programmer.hpp"
#include "extended_regex.hpp"
#include "flasher_run.hpp"
#include "named_ports.hpp"
#include "scoped_variable.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Mode = sim::Chip::Mode;

// TAMRIXISP_RESET and TAMRIXISP_BOOT for one test; an absent value leaves the variable unset.
class Wiring {
public:
    Wiring(std::optional<std::string> reset, std::optional<std::string> boot)
        : reset_("TAMRIXISP_RESET", std::move(reset)), boot_("TAMRIXISP_BOOT", std::move(boot)) {}

private:
    ScopedVariable reset_;
    ScopedVariable boot_;
};

struct ValueCase {
    const char* name;
    std::optional<std::string> reset, boot;
    BootWiring wiring;  // when error is empty
    std::string error;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class WiringValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(WiringValues, AreParsedAsWrittenOrRefusedInOneLine) {
    const auto& c = GetParam();
    const Wiring wiring(c.reset, c.boot);
    if (c.error.empty()) {
        EXPECT_EQ(boot_wiring_from_environment(), c.wiring);
    } else {
        EXPECT_THAT([] { boot_wiring_from_environment(); }, ::testing::ThrowsMessage<Error>(c.error));
    }
}

const PinDrive DTR{ModemLine::Dtr}, RTS{ModemLine::Rts}, NOT_DTR{ModemLine::Dtr, true}, NOT_RTS{ModemLine::Rts, true};
const std::string ACCEPTS = " must be dtr, rts, !dtr or !rts (or empty), not ";

INSTANTIATE_TEST_SUITE_P(
    Table, WiringValues,
    ::testing::Values(
        ValueCase{"unset", std::nullopt, std::nullopt, {}, ""}, ValueCase{"empty", "", "", {}, ""},
        ValueCase{"reset_dtr_boot_rts", "dtr", "rts", {DTR, RTS}, ""},
        ValueCase{"inverted", "!dtr", "!rts", {NOT_DTR, NOT_RTS}, ""},
        ValueCase{"reset_rts_boot_not_dtr", "rts", "!dtr", {RTS, NOT_DTR}, ""},
        ValueCase{"reset_alone", "!rts", std::nullopt, {NOT_RTS, std::nullopt}, ""},
        ValueCase{"boot_alone", "", "dtr", {std::nullopt, DTR}, ""},
        ValueCase{"yes", "yes", std::nullopt, {}, "TAMRIXISP_RESET" + ACCEPTS + "\"yes\""},
        ValueCase{"upper_case", "DTR", std::nullopt, {}, "TAMRIXISP_RESET" + ACCEPTS + "\"DTR\""},
        ValueCase{"blank_after", std::nullopt, "rts ", {}, "TAMRIXISP_BOOT" + ACCEPTS + "\"rts \""},
        ValueCase{"bang_alone", std::nullopt, "!", {}, "TAMRIXISP_BOOT" + ACCEPTS + "\"!\""},
        ValueCase{"same_line", "dtr", "dtr", {},
                  "TAMRIXISP_BOOT must be rts or !rts when TAMRIXISP_RESET is on dtr, not \"dtr\""},
        ValueCase{"same_line_inverted", "rts", "!rts", {},
                  "TAMRIXISP_BOOT must be dtr or !dtr when TAMRIXISP_RESET is on rts, not \"!rts\""}),
    [](const auto& info) { return info.param.name; });

TEST(BootSequences, SetBootSelectBeforeTheResetPulseAndLeaveOutWhatIsNotWired) {
    const SetLine boot_on{ModemLine::Rts, false}, reset_on{ModemLine::Dtr, true}, reset_off{ModemLine::Dtr, false};
    EXPECT_THAT(boot_entry_sequence({DTR, NOT_RTS}),
                ElementsAre(LineStep{boot_on}, LineStep{reset_on}, LineStep{Pause{RESET_HOLD}}, LineStep{reset_off},
                            LineStep{Pause{BOOTLOADER_START}}));
    EXPECT_THAT(boot_release_sequence({DTR, NOT_RTS}), ElementsAre(LineStep{SetLine{ModemLine::Rts, true}}));
    EXPECT_THAT(boot_entry_sequence({DTR, std::nullopt}),
                ElementsAre(LineStep{reset_on}, LineStep{Pause{RESET_HOLD}}, LineStep{reset_off},
                            LineStep{Pause{BOOTLOADER_START}}));
    EXPECT_THAT(boot_release_sequence({DTR, std::nullopt}), IsEmpty());
    // Held for the run while a person presses reset: no pulse, no pause.
    EXPECT_THAT(boot_entry_sequence({std::nullopt, RTS}), ElementsAre(LineStep{SetLine{ModemLine::Rts, true}}));
    EXPECT_THAT(boot_entry_sequence({}), IsEmpty());
    EXPECT_THAT(boot_release_sequence({}), IsEmpty());
    EXPECT_GE(BOOTLOADER_START, 0.05);
}

sim::PinLine sim_pin(PinDrive drive) {
    return {drive.line == ModemLine::Dtr ? sim::Line::Dtr : sim::Line::Rts, drive.inverted};
}

// A board wired as `wiring` says, whose chip runs its firmware until the lines restart it.
ChipConfig wired_chip(const BootWiring& wiring, std::vector<Fault> faults = {}) {
    auto config = with_faults(std::move(faults));
    config.starts_in_firmware = true;
    if (wiring.reset) config.reset_pin = sim_pin(*wiring.reset);
    if (wiring.boot) config.boot_pin = sim_pin(*wiring.boot);
    return config;
}

struct HandsFreeCase {
    const char* name;
    std::string reset, boot;  // the variables' values
};

void PrintTo(const HandsFreeCase& c, std::ostream* os) { *os << c.name; }

class HandsFree : public ::testing::TestWithParam<HandsFreeCase> {
protected:
    BootWiring wiring() const { return parse_boot_wiring(GetParam().reset, GetParam().boot); }
    FlasherRun run(const std::vector<std::string>& args, SimBench& bench) const {
        const Wiring set(GetParam().reset, GetParam().boot);
        return run_flasher(args, bench.ports, bench.clock);
    }
    TempDir files_;
};

// A chip left in boot mode would pass without any sequence; this one runs its firmware, and
// only the lines can put it into its bootloader.
TEST_P(HandsFree, FlashesAChipFoundInItsFirmwareAsIfItWereInBootModeAndStartsTheFirmware) {
    const auto image = files_.write("app.bin", pattern(1000));
    SimBench reference;  // in boot mode already, no lines
    const double reference_start = reference.clock.now();
    const auto expected = run_flasher({"-f", image}, reference.ports, reference.clock);
    const double reference_time = reference.clock.now() - reference_start;
    ASSERT_EQ(expected.status, 0) << expected.err;

    SimBench bench(wired_chip(wiring()));
    const double start = bench.clock.now();
    const auto r = run({"-f", image}, bench);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(bench.chip.host_bytes(), reference.chip.host_bytes());
    // The sequence's hold and pause are all it adds.
    EXPECT_NEAR(bench.clock.now() - start, reference_time + RESET_HOLD + BOOTLOADER_START, 1e-9);
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
    EXPECT_EQ(bench.chip.resets(), 1);
    // After the close: the firmware runs, boot-select is released, and the lines the system
    // drops at the close hold no reset.
    EXPECT_EQ(bench.chip.mode(), Mode::Firmware);
    EXPECT_EQ(bench.chip.boot_pin_active(), !wiring().boot);  // a pin not wired is strapped
}

// A chip that was not fully programmed must never be started: boot-select is released, and
// no reset follows that would start the half-written firmware.
TEST_P(HandsFree, AfterARefusedWriteBlockTheChipIsNotStarted) {
    const auto image = files_.write("app.bin", pattern(1000));
    SimBench bench(wired_chip(wiring(), {{Step::WriteData, FaultKind::Nack, 1}}));
    const auto r = run({"-f", image}, bench);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Failed to write to address 0x08000100!\n");
    EXPECT_THAT(bench.chip.gos(), IsEmpty());
    EXPECT_EQ(bench.chip.resets(), 1);
    EXPECT_EQ(bench.chip.mode(), Mode::Bootloader);
    EXPECT_EQ(bench.chip.boot_pin_active(), !wiring().boot);
}

TEST_P(HandsFree, ALockedRunReleasesBootSelectWithoutAReset) {
    SimBench bench(wired_chip(wiring()));
    const auto r = run({"-l"}, bench);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bench.chip.locked());
    EXPECT_THAT(bench.chip.gos(), IsEmpty());
    EXPECT_EQ(bench.chip.resets(), 1);
    EXPECT_EQ(bench.chip.boot_pin_active(), !wiring().boot);
}

// The window's retry loop: a chip that is not yet there for the first attempt is found, each
// attempt after a sequence of its own. An attempt's second byte, which follows a first that
// met silence, gets none: a reset between the two would end the session it looks for.
TEST_P(HandsFree, ThePortBoundProgrammerRepeatsTheSequenceWithEveryAttempt) {
    SimBench bench(wired_chip(wiring(), {{Step::Sync, FaultKind::Silence, 0}, {Step::Sync, FaultKind::Silence, 1}}));
    auto isp = PortProgrammer::connect(bench.ports, bench.clock, SIM_PORT, {.wiring = wiring(), .retry_timeout = 5});
    EXPECT_TRUE(isp->is_open());
    EXPECT_EQ(bench.chip.resets(), 2);
    EXPECT_THAT(bench.chip.host_bytes(), ElementsAre(0x7F, 0x7F, 0x7F));
}

INSTANTIATE_TEST_SUITE_P(Wirings, HandsFree,
                         ::testing::Values(HandsFreeCase{"reset_dtr_boot_rts", "dtr", "rts"},
                                           HandsFreeCase{"inverted", "!dtr", "!rts"},
                                           HandsFreeCase{"reset_rts_boot_not_dtr", "rts", "!dtr"},
                                           HandsFreeCase{"reset_alone", "!rts", ""},
                                           HandsFreeCase{"reset_alone_inverted", "!dtr", ""}),
                         [](const auto& info) { return info.param.name; });

// What the system's drop of the lines at close does to an inverted reset: the chip held in
// reset, and restarted at the next open. The programmer keeps the lines at close.
TEST(HandsFreeClose, TheLinesDroppedAtCloseWouldHoldAnInvertedResetActive) {
    SimBench bench(wired_chip({NOT_DTR, NOT_RTS}));
    auto link = bench.ports.open(SIM_PORT);
    link->close();
    EXPECT_EQ(bench.chip.mode(), Mode::Reset);
}

TEST(Unwired, UnsetVariablesMakeNoModemControlCallAndTheSameRun) {
    TempDir files;
    const auto image = files.write("app.bin", pattern(1000));
    SimBench unset, empty;
    FlasherRun runs[2];
    {
        const Wiring none(std::nullopt, std::nullopt);
        runs[0] = run_flasher({"-f", image}, unset.ports, unset.clock);
    }
    {
        const Wiring blank("", "");
        runs[1] = run_flasher({"-f", image}, empty.ports, empty.clock);
    }
    for (auto* bench : {&unset, &empty}) {
        EXPECT_EQ(bench->chip.line_calls(), 0);
        EXPECT_EQ(bench->chip.resets(), 0);
    }
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(unset.chip.host_bytes(), empty.chip.host_bytes());
}

TEST(Unwired, BadValuesAreUsageErrorsThatOpenNoPort) {
    for (const auto& [reset, boot] : {std::pair{"yes", ""}, std::pair{"dtr", "!dtr"}, std::pair{"", "RTS"}}) {
        const Wiring bad(reset, boot);
        NamedPorts ports({"/dev/ttyUSB0", "/dev/ttyUSB1"});
        for (const auto& args : {std::vector<std::string>{"-e"}, std::vector<std::string>{}}) {
            const auto r = run_flasher(args, ports);
            EXPECT_EQ(r.status, 2) << reset << boot;
            EXPECT_THAT(r.out, IsEmpty());
            EXPECT_THAT(r.err, MatchesExtended("tamrixisp: error: TAMRIXISP_(RESET|BOOT) must be [^\n]*\n"));
        }
        EXPECT_EQ(ports.opens, 0);
    }
}

// What a port that opened did instead of acknowledging, in probe order among the ports that
// could not be opened.
TEST(NoChipAnswered, EachPortIsNamedWithWhatItDidAndWhatThatMostOftenMeans) {
    SimBench bench;
    sim::Chip echoing([] {
        ChipConfig config;
        config.line_echoes = true;
        return config;
    }());
    sim::Chip nacking(with_faults({{Step::Sync, FaultKind::Nack, -1}}));
    sim::Chip chattering([] {
        ChipConfig config;
        config.starts_in_firmware = true;
        config.firmware_says = {'?', '\r', '\n', '>', ' ', 'o', 'k', '!', '!'};
        return config;
    }());
    sim::SimPorts ports(bench.clock);
    ports.add_silent("/dev/ttyS0");
    ports.add_chip("/dev/ttyUSB0", echoing);
    ports.add_unopenable("/dev/ttyUSB1", "Permission denied");
    ports.add_chip("/dev/ttyUSB2", nacking);
    ports.add_chip("/dev/ttyACM0", chattering);
    const auto r = run_flasher({"-e"}, ports, bench.clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "INFO: No answer on /dev/ttyS0: not in boot mode, not powered, TX and RX swapped, or the wrong port\n"
              "INFO: Our own byte came back on /dev/ttyUSB0: TX and RX joined, or an adapter that echoes\n"
              "INFO: Cannot open /dev/ttyUSB1: Permission denied\n"
              "INFO: NACK on /dev/ttyUSB2: a bootloader that an earlier run left in the middle of a session; "
              "reset it into boot mode\n"
              "INFO: Other bytes on /dev/ttyACM0 (3F 0D 0A 3E 20 6F 6B 21): firmware running, or another device\n"
              "ERROR: No MCU in boot mode found!\n");
}

TEST(NoChipAnswered, ThePortBoundProgrammerNotesWhatItsLastAttemptHeard) {
    auto config = with_faults({{Step::Sync, FaultKind::Silence, 0}, {Step::Sync, FaultKind::WrongByte, -1}});
    config.latency = 0.1;  // back-to-back attempts take virtual time
    SimBench bench(config);
    std::vector<SkippedPort> skipped;
    EXPECT_THAT(
        [&] { PortProgrammer::connect(bench.ports, bench.clock, SIM_PORT, {.retry_timeout = 1.5, .skipped = &skipped}); },
        ::testing::ThrowsMessage<Error>("No MCU in boot mode found on /dev/ttySIM0"));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped_port_line(skipped[0]),
              "INFO: Other bytes on /dev/ttySIM0 (55): firmware running, or another device");
}

TEST(NoChipAnswered, NothingIsSaidWhereAChipAnswers) {
    SimBench bench;
    sim::SimPorts ports(bench.clock);
    ports.add_silent("/dev/ttyS0");
    ports.add_chip(SIM_PORT, bench.chip);
    const auto r = run_flasher({"-e"}, ports, bench.clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, IsEmpty());
}

// The pause must cover the bootloader's start-up: a chip that starts slower than it loses
// the first synchronisation byte, as a real one would, and answers only the second, which
// follows it a read time-out later.
TEST(SimulatedPins, BytesSentWhileTheBootloaderStartsAreLost) {
    auto config = wired_chip({DTR, RTS});
    config.startup_time = BOOTLOADER_START + 0.01;
    SimBench bench(config);
    const auto isp = Programmer::connect(bench.ports, bench.clock, {.wiring = {DTR, RTS}});
    EXPECT_THAT(bench.chip.host_bytes(), ElementsAre(0x7F, 0x7F));
    EXPECT_EQ(bench.chip.count(Step::Sync), 1);
    EXPECT_FALSE(isp->found_in_session());
    EXPECT_EQ(bench.chip.mode(), Mode::Bootloader);
}

TEST(SimulatedPins, AResetWithBootSelectInactiveStartsTheFirmwareWhichAnswersNoSync) {
    SimBench bench(wired_chip({DTR, RTS}));
    auto link = bench.ports.open(SIM_PORT);
    link->set_line(ModemLine::Rts, false);  // boot-select inactive
    link->set_line(ModemLine::Dtr, true);
    EXPECT_EQ(bench.chip.mode(), Mode::Reset);
    link->set_line(ModemLine::Dtr, false);
    EXPECT_EQ(bench.chip.mode(), Mode::Firmware);
    link->write(Bytes{0x7F});
    EXPECT_THAT(link->read(1), IsEmpty());
    EXPECT_EQ(bench.chip.line_calls(), 3);
}

}  // namespace
}  // namespace tamrixisp::testing
