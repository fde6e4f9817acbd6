#include "window_runs.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "base/error.hpp"
#include "gui/isp_gui.hpp"
#include "program_run.hpp"
#include "window_driver.hpp"
#include "wine_session.hpp"

namespace tamrixisp::bench {
namespace {

constexpr const char* WINE_PORT = "COM20";
constexpr const char* GO_NOTICE = "GoAddr:0";  // the chip's ACK of GO's address

// Wall-clock seconds since 1970, which a Windows program under Wine reads alike.
double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Timing {
    double to_go;   // seconds from the press (or the start) to GO on the wire
    double to_end;  // to the buttons back (or the program's end)
};

// The chip on a line paced as the real one, which says when GO reaches it; the time it says
// so, taken on a thread of its own.
struct PacedChip {
    PacedChip()
        : sim(std::vector<std::string>{"--baud", std::to_string(BAUD), "--program-time", std::to_string(PROGRAM_TIME),
                                       "--notify", GO_NOTICE}),
          go(std::async(std::launch::async, [this] {
              sim.wait_for(GO_NOTICE);
              return epoch_seconds();
          })) {}
    // A run that failed leaves the notice unsaid: the simulator's end ends the wait for it.
    ~PacedChip() { sim.stop(); }
    PacedChip(const PacedChip&) = delete;
    PacedChip& operator=(const PacedChip&) = delete;

    void expect_started(const std::string& what) {
        if (sim.stop().at("gos") != "0x08000000") throw Error(what + " did not flash");
    }
    testing::SimProcess sim;
    std::future<double> go;
};

Timing time_command_line(const FlashCase& c, const std::string& program, std::vector<std::string> args,
                         const std::string& ports, const std::function<void(const std::string&)>& map_port) {
    PacedChip chip;
    map_port(chip.sim.path());
    args.insert(args.end(), {"-f", c.path});
    testing::Program run(program);
    const double start = epoch_seconds();
    const auto r = run.run(args, ports.empty() ? chip.sim.path() : ports, {});
    const double end = epoch_seconds();
    if (r.status != 0) throw Error(program + " did not flash: " + r.err);
    const double go = chip.go.get();
    chip.expect_started(program);
    return {go - start, end - start};
}

// The Qt window of this build, in this process, on an offscreen display.
Timing time_qt_window(const FlashCase& c) {
    PacedChip chip;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "tamrixisp_gui";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    testing::ListedPorts ports({chip.sim.path()});
    ISPGui window(ports);
    window.set_file_var(QString::fromStdString(c.path));
    window.show();
    const double pressed = epoch_seconds();
    window.flash_button->click();
    const bool ended = QTest::qWaitFor([&] { return window.flash_button->isEnabled(); }, 120000);
    const double end = epoch_seconds();
    if (!ended) throw Error("the Qt window's job did not end");
    const auto log = window.log_text->toPlainText().trimmed();
    if (!log.endsWith("DONE.")) throw Error("the Qt window did not flash: " + log.toStdString());
    const double go = chip.go.get();
    chip.expect_started("the Qt window");
    return {go - pressed, end - pressed};
}

void map_wine_port(const std::string& device) {
    const auto link = std::filesystem::path(testing::sandbox_variable("WINEPREFIX")) / "dosdevices" / "com20";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(device, link);
}

// The Win32 window under Wine, its button pressed by the driver, which gives the press's time.
Timing time_win32_window(const FlashCase& c, const WindowsPrograms& windows) {
    PacedChip chip;
    map_wine_port(chip.sim.path());
    testing::WindowsProgram program(windows.window);
    program.start({}, WINE_PORT);
    ::setenv("TAMRIXISP_WINDOW_DRIVER", windows.driver.c_str(), 1);
    double pressed = 0, end = 0;
    {
        testing::WindowDriver driver;
        driver.ask({"window", "60"});
        driver.ask({"set", "firmware", testing::windows_path(c.path)});
        pressed = std::stod(driver.ask({"click", "flash"}).substr(3));
        driver.ask({"wait", "log", "DONE.", "120"});
        end = epoch_seconds();
        driver.ask({"close"});
        driver.ask({"gone", "60"});
    }
    program.finish();
    const double go = chip.go.get();
    chip.expect_started("tamrixisp_gui.exe");
    return {go - pressed, end - pressed};
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void print_pair(const char* window_name, const Timing& window, const char* cli_name, const Timing& cli) {
    std::cout << "| " << cli_name << " | " << format("%.3f", cli.to_go) << " | " << format("%.3f", cli.to_end)
              << " | |\n| " << window_name << " | " << format("%.3f", window.to_go) << " | "
              << format("%.3f", window.to_end) << " | " << format("%+.2f", (window.to_go / cli.to_go - 1) * 100)
              << " |\n";
}

}  // namespace

void compare_windows_with_command_lines(const FlashCase& c, const WindowsPrograms& windows) {
    std::cout << "Each window against its own command line, " << c.image << " at " << BAUD
              << " baud: the window from its button's press, the command line from its start\n\n"
              << "| front end | to GO s | to the end s | window's GO against its command line's, % |\n"
              << "|---|---:|---:|---:|\n";
    const auto no_mapping = [](const std::string&) {};
    const auto qt_cli = time_command_line(c, TAMRIXISP_CLI_PATH, {}, "", no_mapping);
    print_pair("tamrixisp_gui (Qt, Linux)", time_qt_window(c), "tamrixisp (Linux)", qt_cli);
    if (!windows.cli.empty()) {
        // The Wine session's own start comes once, before the first run, not inside it.
        testing::Program(testing::sandbox_variable("TAMRIXISP_WINE")).run({windows.cli, "--version"}, "", {});
        const auto wine_cli = time_command_line(c, testing::sandbox_variable("TAMRIXISP_WINE"), {windows.cli}, WINE_PORT,
                                                map_wine_port);
        print_pair("tamrixisp_gui.exe (Win32, Wine 8)", time_win32_window(c, windows), "tamrixisp.exe (Wine 8)", wine_cli);
    }
    std::cout << "\n";
}

}  // namespace tamrixisp::bench
