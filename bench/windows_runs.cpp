#include "windows_runs.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/error.hpp"
#include "child.hpp"
#include "program_run.hpp"

namespace tamrixisp::bench {
namespace {

// The COM port that Wine opens on the simulator's pseudo-terminal.
constexpr const char* WINE_PORT = "COM20";

std::string sandbox_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw Error(std::string(name) + " is unset: the Windows build runs only under scripts/wine-sandbox.sh");
    return value;
}

// A device link of the prefix, as Wine's own mapping makes one: \\.\COM20 opens the terminal.
void map_wine_port(const std::string& device) {
    const auto link = std::filesystem::path(sandbox_variable("WINEPREFIX")) / "dosdevices" / "com20";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(device, link);
}

struct Measured {
    double seconds;
    double bound;
};

// One whole run of `program` with `args` on a fresh simulator, timed from its start to its end.
Measured time_run(const FlashCase& c, const std::string& program, std::vector<std::string> args, bool under_wine) {
    const auto sim = start_sim(c);
    if (under_wine) map_wine_port(sim->path());
    args.insert(args.end(), {c.option, c.path});
    testing::Program run(program);
    const double start = wall_seconds();
    const auto r = run.run(args, under_wine ? WINE_PORT : sim->path(), {});
    const double seconds = wall_seconds() - start;
    const auto report = sim->stop();
    if (r.status != 0 || report.at("gos") != "0x08000000")
        throw Error(c.image + " did not flash with " + program + ": " + r.err);
    return {seconds, lower_bound(report, c.latency)};
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void print_row(const char* program, const FlashCase& c, const Measured& m) {
    std::cout << "| " << program << " | " << c.image << " | " << format("%.3f", m.seconds) << " | "
              << format("%.3f", m.bound) << " | " << format("%.4f", m.bound / m.seconds) << " |\n";
}

}  // namespace

void compare_windows_build(const std::string& exe, const std::vector<FlashCase>& cases) {
    const std::string wine = sandbox_variable("TAMRIXISP_WINE");
    // The Wine session's own start comes once, before the first run, not inside it.
    testing::Program(wine).run({exe, "--help"}, "", {});
    const double start = wall_seconds();
    testing::Program(wine).run({exe, "--help"}, "", {});
    const double wine_alone = wall_seconds() - start;
    std::cout << "The Windows build under Wine beside the Linux program, whole runs from the program's start to "
                 "its end, at " << BAUD << " baud with no turnaround\n\n"
              << "| program | image | measured s | bound s | bound / measured |\n|---|---|---:|---:|---:|\n";
    for (const auto& c : cases) {
        print_row("tamrixisp (Linux)", c, time_run(c, TAMRIXISP_CLI_PATH, {}, false));
        print_row("tamrixisp.exe (Wine 8)", c, time_run(c, wine, {exe}, true));
    }
    std::cout << "\nA program's start and end under Wine alone (tamrixisp.exe --help): " << format("%.3f", wine_alone)
              << " s\n\n";
}

}  // namespace tamrixisp::bench
