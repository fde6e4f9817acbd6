/*
 * Turns the two wiring settings into checked pin assignments, those into lists of line changes and
 * pauses, and plays such a list on a link and a clock. Parsing is where bad settings are refused;
 * the sequence builders take any wiring and skip the pins it lacks.
 */
#include "bootloader/boot_wiring.hpp"

#include <cstdlib>
#include <string>

#include "base/error.hpp"

namespace tamrixisp {
namespace {

constexpr const char* RESET_VARIABLE = "TAMRIXISP_RESET";
constexpr const char* BOOT_VARIABLE = "TAMRIXISP_BOOT";

std::string_view line_name(ModemLine line) { return line == ModemLine::Dtr ? "dtr" : "rts"; }

// Strips one leading "!" and compares the rest exactly, so "!rts" gives Rts inverted, while "DTR"
// and "!!dtr" throw. The message quotes the value as given.
std::optional<PinDrive> parse_pin(const char* variable, std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::nullopt;
    const bool inverted = value->starts_with('!');
    const auto name = value->substr(inverted ? 1 : 0);
    if (name == "dtr") return PinDrive{ModemLine::Dtr, inverted};
    if (name == "rts") return PinDrive{ModemLine::Rts, inverted};
    throw Error(std::string(variable) + " must be dtr, rts, !dtr or !rts (or empty), not \"" + std::string(*value) +
                "\"");
}

std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
}

}  // namespace

BootWiring parse_boot_wiring(std::optional<std::string_view> reset, std::optional<std::string_view> boot) {
    // Reset is parsed first, so its error is the one reported when both values are bad.
    BootWiring wiring{parse_pin(RESET_VARIABLE, reset), parse_pin(BOOT_VARIABLE, boot)};
    // Compares lines without regard to inversion: "dtr" with "!dtr" is refused too, since one line
    // cannot drive two pins independently.
    if (wiring.reset && wiring.boot && wiring.reset->line == wiring.boot->line) {
        const auto other = line_name(wiring.reset->line == ModemLine::Dtr ? ModemLine::Rts : ModemLine::Dtr);
        throw Error(std::string(BOOT_VARIABLE) + " must be " + std::string(other) + " or !" + std::string(other) +
                    " when " + RESET_VARIABLE + " is on " + std::string(line_name(wiring.reset->line)) + ", not \"" +
                    std::string(*boot) + "\"");
    }
    return wiring;
}

BootWiring boot_wiring_from_environment() {
    return parse_boot_wiring(variable(RESET_VARIABLE), variable(BOOT_VARIABLE));
}

std::vector<LineStep> boot_entry_sequence(const BootWiring& wiring) {
    std::vector<LineStep> steps;
    // Boot-select first: the chip samples it as reset is released.
    if (wiring.boot) steps.push_back(SetLine{wiring.boot->line, wiring.boot->asserted_for(true)});
    if (wiring.reset) {
        // With reset on "!dtr", asserted_for(true) is false: DTR is cleared for RESET_HOLD, then
        // asserted to let the chip start.
        steps.push_back(SetLine{wiring.reset->line, wiring.reset->asserted_for(true)});
        steps.push_back(Pause{RESET_HOLD});
        steps.push_back(SetLine{wiring.reset->line, wiring.reset->asserted_for(false)});
        steps.push_back(Pause{BOOTLOADER_START});
    }
    return steps;
}

std::vector<LineStep> boot_release_sequence(const BootWiring& wiring) {
    if (!wiring.boot) return {};
    return {SetLine{wiring.boot->line, wiring.boot->asserted_for(false)}};
}

// If the link throws, the remaining steps are skipped and the lines stay as the last completed
// step left them.
void run_sequence(SerialLink& link, Clock& clock, std::span<const LineStep> steps) {
    for (const auto& step : steps) {
        if (const auto* set = std::get_if<SetLine>(&step))
            link.set_line(set->line, set->asserted);
        else
            clock.sleep(std::get<Pause>(step).seconds);
    }
}

}  // namespace tamrixisp
