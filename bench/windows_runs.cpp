#include "windows_runs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>

#include "base/error.hpp"
#include "child.hpp"
#include "figures.hpp"
#include "program_run.hpp"
#include "window_driver.hpp"
#include "wine_session.hpp"

namespace tamrixisp::bench {
namespace {

using testing::sandbox_variable;

// The COM port that Wine opens on the simulator's pseudo-terminal.
constexpr const char* WINE_PORT = "COM20";

// A device link of the prefix, as Wine's own mapping makes one: \\.\COM20 opens the terminal.
void map_wine_port(const std::string& device, const std::string& link_name = "com20") {
    const auto link = std::filesystem::path(sandbox_variable("WINEPREFIX")) / "dosdevices" / link_name;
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

void print_row(const char* program, const FlashCase& c, const Measured& m) {
    std::cout << "| " << program << " | " << c.image << " | " << format("%.3f", m.seconds) << " | "
              << format("%.3f", m.bound) << " | " << format("%.4f", m.bound / m.seconds) << " |\n";
}

// The COM port of the registry's mapping, which the window lists as a user's Wine would.
constexpr const char* WINDOW_PORT = "COM7";

// COM7 of the session on each run's simulator. The registry's mapping restarts the Wine
// session, some seconds, so it is made once; later runs only point the port's device link
// at the new line.
class WindowPort {
public:
    void lead_to(const std::string& device) {
        if (mapped_) return map_wine_port(device, "com7");
        testing::map_ports({{WINDOW_PORT, device}});
        mapped_ = true;
    }

private:
    bool mapped_ = false;
};

// How far the wall-clock time (the driver's) runs ahead of the monotonic clock (the chip's).
double realtime_ahead_of_monotonic() {
    using namespace std::chrono;
    const double real = duration<double>(system_clock::now().time_since_epoch()).count();
    return real - wall_seconds();
}

std::pair<double, double> wine_command_line_run(WindowPort& port, const std::string& exe, const std::string& device,
                                                const FlashCase& c) {
    port.lead_to(device);
    testing::WindowsProgram program(exe);
    const double started = wall_seconds();
    const auto r = program.run({c.option, testing::windows_path(c.path)}, WINDOW_PORT);
    const double ended = wall_seconds();
    if (r.status != 0) throw Error("tamrixisp.exe " + c.option + " did not flash: " + r.err);
    return {started, ended};
}

// The window as a user starts it, the image typed into its firmware field and the button
// pressed; the press is the driver's own time of it, the end when the driver sees the buttons
// back after "DONE." (it looks every 20 ms).
std::pair<double, double> wine_window_run(WindowPort& port, const std::string& exe, const std::string& device,
                                          const FlashCase& c) {
    port.lead_to(device);
    testing::WindowsProgram program(exe);
    program.start({});
    testing::WindowDriver driver;
    driver.ask({"window", "60"});
    driver.ask({"set", "firmware", testing::windows_path(c.path)});
    const double ahead = realtime_ahead_of_monotonic();
    const double pressed = std::stod(driver.ask({"click", "flash"}).substr(3)) - ahead;
    driver.ask({"wait", "log", "DONE.", "120"});
    driver.ask({"wait-enabled", "flash", "30"});
    const double ended = wall_seconds();
    driver.ask({"close"});
    driver.ask({"gone", "60"});
    program.finish();
    return {pressed, ended};
}

}  // namespace

std::vector<TimedRun> windows_programs(const std::string& cli_exe, const std::string& gui_exe, const std::string& driver) {
    ::setenv("TAMRIXISP_WINDOW_DRIVER", driver.c_str(), 1);
    auto port = std::make_shared<WindowPort>();
    return {{"tamrixisp.exe -f (Wine, process)",
             [=](const std::string& device, const FlashCase& c) { return wine_command_line_run(*port, cli_exe, device, c); }},
            {"tamrixisp_gui.exe (Wine)",
             [=](const std::string& device, const FlashCase& c) { return wine_window_run(*port, gui_exe, device, c); }}};
}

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
