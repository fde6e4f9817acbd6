// The shipped tamrixisp_gui.exe under Wine, worked through its real controls by a second
// Windows program (tests/windows/window_driver.cpp) as a user's clicks and keys would,
// against tamrixisp_sim on pseudo-terminals mapped as COM ports. Then the installer: a
// silent install, the window from its Start-menu shortcut, a silent uninstall. A Linux
// program, run by the Windows build's tests inside scripts/wine-sandbox.sh.

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "bootloader/constants.hpp"
#include "firmware/hex_text.hpp"
#include "pty_sim.hpp"
#include "scoped_variable.hpp"
#include "silent_pty.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"
#include "driver_text.hpp"
#include "window_driver.hpp"
#include "wine_session.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Driver = WindowDriver;

// An open box of the window: its title, its text (the static controls') and its buttons.
struct Box {
    std::string title;
    std::vector<std::string> texts;
    std::vector<std::string> buttons;
};

Box open_box(Driver& driver) {
    const auto parts = driver.ask_fields({"dialog", "20"});
    Box box{parts.at(0), {}, {}};
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto first = parts[i].find(':'), second = parts[i].find(':', first + 1);
        const auto kind = parts[i].substr(0, first), text = parts[i].substr(second + 1);
        if (kind == "Button") box.buttons.push_back(text);
        else if (kind == "Static" && !text.empty()) box.texts.push_back(text);
    }
    return box;
}

constexpr const char* STOP_TITLE = "Stop the job?";

// tamrixisp_gui.exe started on the session's ports, with its driver once its window shows.
class Window {
public:
    explicit Window(const std::string& exe = sandbox_variable("TAMRIXISP_WINDOWS_GUI")) : program_(exe) {
        pid_ = program_.start({});
        program_path_ = driver.ask({"window", "60"}).substr(3);
    }
    ~Window() {
        if (!ended_within(pid_, std::chrono::milliseconds(0))) ::kill(pid_, SIGKILL);
        program_.finish();
    }

    // Closes the window when no job runs; its status.
    int close() {
        driver.ask({"close"});
        return wait_for_end();
    }
    int wait_for_end() {
        driver.ask({"gone", "60"});
        if (!ended_within(pid_, std::chrono::seconds(30))) throw Error("the window's program did not end");
        return program_.finish().status;
    }
    // Waits until the job's last line, which begins with `last`, shows and its buttons are
    // back. The log is cleared as a job starts, so the line is this job's.
    void wait_for_job(const std::string& last = "DONE.") {
        driver.ask({"wait", "log", last, "120"});
        driver.ask({"wait-enabled", "flash", "30"});
    }

    const std::string& program_path() const { return program_path_; }

    Driver driver;

private:
    WindowsProgram program_;
    pid_t pid_ = -1;
    std::string program_path_;
};

std::vector<std::string> connected(const std::string& port) {
    return {"Connecting to MCU via " + port + " ...",
            "Waiting up to 5s for MCU to enter boot mode ...",
            "SUCCESS: Connection established via " + port + ".",
            "Getting chip info ...",
            "SUCCESS: Found TAMRIX with bootloader v3.1.",
            "Performing chip erase ...",
            "SUCCESS: Chip is erased."};
}

std::vector<std::string> flashed(const std::string& port, const std::string& path, std::size_t bytes) {
    auto lines = connected(port);
    for (const auto& line : {"Flashing " + path + " to TAMRIX ...", std::string("Verifying ..."),
                             "SUCCESS: " + std::to_string(bytes) + " bytes written and verified.", std::string("DONE.")})
        lines.push_back(line);
    return lines;
}

// After sim.stop(), which has the flash written out.
void expect_flash_holds(const SimProcess& sim, const Bytes& data, std::uint32_t offset = 0) {
    const auto flash = sim.flash();
    ASSERT_GE(flash.size(), offset + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + offset));
}

class WindowJobs : public ::testing::Test {
protected:
    // A 32 KiB write on a line paced as the real one, under way once the chip has answered
    // its fifth block.
    void start_a_paced_write(SimProcess& sim, Window& window) {
        window.driver.ask({"set", "firmware", windows_path(files_.write("app.bin", pattern(32 * 1024)))});
        window.driver.ask({"click", "flash"});
        sim.wait_for("WriteData:5");
    }
    // The chip after a stopped job: not started, and no frame cut in half.
    static void expect_stopped_between_exchanges(SimProcess& sim) {
        const auto report = sim.stop();
        EXPECT_EQ(report.at("gos"), "");
        EXPECT_EQ(report.at("frames_whole"), "1");
    }

    TempDir files_;
};

// A raw image whose name has Greek and Japanese letters, and a HEX file of two segments.
TEST_F(WindowJobs, EraseAndFlashOfARawImageAndOfAHexFile) {
    const auto raw = pattern(3000);
    const auto low = pattern(1000, 1), high = pattern(48, 2);
    struct Case {
        std::string path;
        std::size_t bytes;
    };
    for (const auto& c : {Case{files_.write("\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE3\x83\x95\xE3\x82\xA1.bin", raw), 3000},
                          Case{files_.write("app.hex", hex_text({{ST_FLASH_ADDR, low}, {ST_FLASH_ADDR + 0x8000, high}})),
                               1048}}) {
        SimProcess sim;
        map_ports({{"COM7", sim.path()}});
        Window window;
        auto& d = window.driver;
        d.ask({"set", "firmware", windows_path(c.path)});
        d.ask({"click", "flash"});
        window.wait_for_job();
        EXPECT_THAT(d.log(), ElementsAreArray(flashed("COM7", windows_path(c.path), c.bytes))) << c.path;
        const std::string total = std::to_string(c.bytes);
        EXPECT_EQ(d.text("label"), "Verifying: " + total + " / " + total + " bytes (100%)");
        EXPECT_EQ(d.ask({"progress"}), total + " " + total);
        EXPECT_EQ(window.close(), 0);
        EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
        if (c.bytes == 3000) {
            expect_flash_holds(sim, raw);
        } else {
            expect_flash_holds(sim, low);
            expect_flash_holds(sim, high, 0x8000);
        }
    }
}

TEST_F(WindowJobs, EraseOnlyErasesAndStartsTheChip) {
    SimProcess sim;
    map_ports({{"COM3", sim.path()}});
    Window window;
    auto& d = window.driver;
    d.ask({"set", "firmware", "   "});  // not looked at
    d.ask({"click", "erase"});
    window.wait_for_job();
    auto expected = connected("COM3");
    expected.push_back("DONE.");
    EXPECT_THAT(d.log(), ElementsAreArray(expected));
    EXPECT_TRUE(d.enabled("erase"));
    EXPECT_EQ(window.close(), 0);
    const auto report = sim.stop();
    EXPECT_EQ(report.at("gos"), "0x08000000");
    EXPECT_EQ(report.at("write_blocks"), "0");
}

TEST_F(WindowJobs, AJobThatFailsAfterConnectingEndsWithItsErrorLine) {
    SimProcess sim({"--fault", "WriteData:Nack:1"});
    map_ports({{"COM5", sim.path()}});
    Window window;
    auto& d = window.driver;
    d.ask({"set", "firmware", windows_path(files_.write("app.bin", pattern(2000)))});
    d.ask({"set", "retry", "0"});
    d.ask({"click", "flash"});
    window.wait_for_job("ERROR: ");
    const auto log = d.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Connecting to MCU via COM5 ...");
    EXPECT_THAT(log, ::testing::Contains("SUCCESS: Connection established via COM5."));
    EXPECT_THAT(log.back(), StartsWith("ERROR: "));
    EXPECT_TRUE(d.enabled("flash"));
    EXPECT_TRUE(d.enabled("erase"));
    EXPECT_EQ(window.close(), 0);
    EXPECT_EQ(sim.stop().at("gos"), "");
}

// Each check before a job, with its box; after OK the window is as it was, with no job.
TEST_F(WindowJobs, EachCheckShowsItsErrorBox) {
    SilentPty line;
    map_ports({{"COM1", line.path()}});
    struct Case {
        const char* name;
        const char* reset_line;  // TAMRIXISP_RESET for the window's program
        std::string retry;
        std::string firmware;
        const char* button;
        std::string text;
    };
    const std::string firmware = windows_path(files_.write("app.bin", pattern(100)));
    for (const auto& c : {Case{"bad retry", nullptr, "abc", firmware, "flash", "\"Retry for (s)\" must be a number >= 0."},
                          Case{"negative retry", nullptr, "-1", firmware, "erase", "\"Retry for (s)\" must be a number >= 0."},
                          Case{"blank firmware", nullptr, "5", " \t ", "flash", "Select a firmware file to flash."},
                          Case{"bad wiring", "dtx", "5", firmware, "erase", "TAMRIXISP_RESET"}}) {
        const ScopedVariable reset("TAMRIXISP_RESET", c.reset_line ? c.reset_line : "");
        Window window;
        auto& d = window.driver;
        d.ask({"set", "retry", c.retry});
        d.ask({"set", "firmware", c.firmware});
        d.ask({"click", c.button});
        const auto box = open_box(d);
        EXPECT_EQ(box.title, "Error") << c.name;
        ASSERT_EQ(box.texts.size(), 1u) << c.name;
        EXPECT_THAT(box.texts[0], HasSubstr(c.text)) << c.name;
        EXPECT_THAT(box.buttons, ElementsAre("OK")) << c.name;
        d.ask({"dialog-click", "OK"});
        d.ask({"dialog-gone", "20"});
        EXPECT_THAT(d.text("log"), IsEmpty()) << c.name;
        EXPECT_TRUE(d.enabled(c.button)) << c.name;
        EXPECT_EQ(d.text("retry"), c.retry) << c.name;
        EXPECT_EQ(window.close(), 0) << c.name;
    }
    EXPECT_EQ(line.received(), "");
}

TEST_F(WindowJobs, WithNoPortEitherButtonAsksForOneFirst) {
    map_ports({});
    Window window;
    auto& d = window.driver;
    EXPECT_EQ(d.ask_fields({"items", "port"}), std::vector<std::string>{"-1"});
    d.ask({"set", "retry", "abc"});  // the port's box comes first
    for (const char* button : {"flash", "erase"}) {
        d.ask({"click", button});
        const auto box = open_box(d);
        EXPECT_EQ(box.title, "Error");
        EXPECT_THAT(box.texts, ElementsAre("Please select a COM port."));
        d.ask({"dialog-click", "OK"});
        d.ask({"dialog-gone", "20"});
    }
    EXPECT_EQ(window.close(), 0);
}

// The ports by number, as the command line probes them; Refresh after one has gone selects
// the first one left.
TEST_F(WindowJobs, PortsAreListedByNumberAndRefreshDropsOneThatHasGone) {
    SilentPty com2, com10, com3;
    map_ports({{"COM10", com10.path()}, {"COM2", com2.path()}, {"COM3", com3.path()}});
    Window window;
    auto& d = window.driver;
    EXPECT_EQ(d.ask_fields({"items", "port"}), (std::vector<std::string>{"0", "COM2", "COM3", "COM10"}));
    d.ask({"select", "port", "COM10"});
    d.ask({"click", "refresh"});
    EXPECT_EQ(d.ask_fields({"items", "port"}), (std::vector<std::string>{"2", "COM2", "COM3", "COM10"}));
    // COM10 goes, as a converter pulled out does: its entry leaves the registry's device map.
    const auto wine = shell_quoted(sandbox_variable("TAMRIXISP_WINE"));
    const std::string map = "'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM'";
    run_shell(wine + " reg delete " + map + " /f /v \"$(" + wine + " reg query " + map +
              " | sed -n 's/^ *\\(.*[^ ]\\) *REG_SZ *COM10\\r*$/\\1/p')\" >/dev/null 2>&1");
    d.ask({"click", "refresh"});
    EXPECT_EQ(d.ask_fields({"items", "port"}), (std::vector<std::string>{"0", "COM2", "COM3"}));
    EXPECT_EQ(window.close(), 0);
}

TEST_F(WindowJobs, BrowseOpensTheFirmwareDialogAndACancelKeepsTheField) {
    map_ports({});
    const auto path = windows_path(files_.write("chosen.hex", hex_text({{ST_FLASH_ADDR, pattern(16)}})));
    Window window;
    auto& d = window.driver;
    d.ask({"set", "firmware", "before.bin"});
    d.ask({"click", "browse"});
    auto box = open_box(d);
    EXPECT_EQ(box.title, "Select firmware file");
    EXPECT_EQ(d.ask_fields({"dialog-items", "1136"}),  // the dialog's file types (cmb1)
              (std::vector<std::string>{"0", "Firmware files (*.hex *.bin)", "All files (*.*)"}));
    d.ask({"dialog-click", "Cancel"});
    d.ask({"dialog-gone", "20"});
    EXPECT_EQ(d.text("firmware"), "before.bin");

    d.ask({"click", "browse"});
    open_box(d);
    d.ask({"dialog-set", "1148", path});  // the file name (cmb13)
    d.ask({"dialog-click", "&Open"});
    d.ask({"dialog-gone", "20"});
    EXPECT_EQ(d.text("firmware"), path);
    EXPECT_EQ(window.close(), 0);
}

// Closed during a write: the question first, "Keep the job running" lets it go on; closed
// again, "Stop it and quit" stops it at its next exchange, and the window closes once the
// job has ended, the chip not started.
TEST_F(WindowJobs, ClosedDuringAWriteAsksAndStopsOnlyWhenTold) {
    SimProcess sim({"--baud", "230400", "--notify", "WriteData:5", "--notify", "WriteData:10"});
    map_ports({{"COM4", sim.path()}});
    Window window;
    auto& d = window.driver;
    start_a_paced_write(sim, window);
    d.ask({"close"});
    auto box = open_box(d);
    EXPECT_EQ(box.title, STOP_TITLE);
    EXPECT_THAT(box.texts, ::testing::Contains(HasSubstr("A job is running.")));
    EXPECT_THAT(box.buttons, ::testing::IsSupersetOf({"Keep the job running", "Stop it and quit"}));
    d.ask({"dialog-click", "Keep the job running"});
    d.ask({"dialog-gone", "20"});
    sim.wait_for("WriteData:10");
    EXPECT_FALSE(d.enabled("flash"));  // still running

    d.ask({"close"});
    open_box(d);
    d.ask({"dialog-click", "Stop it and quit"});
    EXPECT_EQ(window.wait_for_end(), 0);
    expect_stopped_between_exchanges(sim);
}

// A logoff or shutdown during a write stops the job as SIGTERM does on Linux: Windows ends
// the program once it has answered WM_ENDSESSION, and by then the job has stopped between
// two exchanges and its port is closed.
TEST_F(WindowJobs, ALogoffDuringAWriteStopsTheJobBeforeTheProgramEnds) {
    SimProcess sim({"--baud", "230400", "--notify", "WriteData:5"});
    map_ports({{"COM4", sim.path()}});
    Window window;
    start_a_paced_write(sim, window);
    EXPECT_EQ(window.driver.ask({"end-session"}), "ok 1");  // the logoff is not refused
    EXPECT_EQ(window.wait_for_end(), 0);
    expect_stopped_between_exchanges(sim);
}

// The rows as the Linux window has them: captions, Tab order, the two buttons sharing the
// width, all extra height to the log.
TEST(WindowLayout, CaptionsTabOrderAndResizing) {
    map_ports({});
    Window window;
    auto& d = window.driver;
    EXPECT_EQ(d.text("flash"), "Erase &&&& Flash");  // Win32 shows "Erase && Flash"
    EXPECT_EQ(d.text("erase"), "Erase Only");
    EXPECT_EQ(d.text("port-label"), "COM Port:");
    EXPECT_EQ(d.text("retry-label"), "Retry for (s):");
    EXPECT_EQ(d.text("firmware-label"), "Firmware:");
    EXPECT_EQ(d.text("retry"), "5");
    EXPECT_EQ(d.ask_fields({"tab-order"}),
              (std::vector<std::string>{"port", "refresh", "retry", "firmware", "browse", "flash", "erase", "log"}));

    const auto rect = [&](const char* name) {
        std::vector<int> r;
        for (const auto& part : split(d.ask({"rect", name}), ' ')) r.push_back(std::stoi(part));
        return r;
    };
    const auto log_before = rect("log"), retry_before = rect("retry"), flash_before = rect("flash");
    const auto erase_before = rect("erase");
    d.ask({"resize", "900", "700"});
    const auto log_after = rect("log"), retry_after = rect("retry"), flash_after = rect("flash");
    const auto erase_after = rect("erase");
    EXPECT_EQ(retry_after, retry_before);  // rows 0 and 1 keep their natural widths
    EXPECT_EQ(log_after[1], log_before[1]);
    EXPECT_GT(log_after[3] - log_after[1], log_before[3] - log_before[1]);
    const int grown = (flash_after[2] - flash_after[0]) - (flash_before[2] - flash_before[0]);
    EXPECT_GT(grown, 0);
    EXPECT_NEAR((erase_after[2] - erase_after[0]) - (erase_before[2] - erase_before[0]), grown, 1);
    EXPECT_EQ(window.close(), 0);
}

// The installer of the download: silent install under Program Files, the Start-menu
// shortcut starts the window, the command line runs from the install folder, and a silent
// uninstall leaves nothing behind.
TEST(WindowsInstaller, InstallsStartsAndUninstallsWithoutTrace) {
    map_ports({});
    const std::string wine = shell_quoted(sandbox_variable("TAMRIXISP_WINE"));
    const std::string prefix = sandbox_variable("WINEPREFIX");
    const std::filesystem::path folder = prefix + "/drive_c/Program Files/TAMRIX ISP";
    const std::filesystem::path menu = prefix + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/TAMRIX ISP";
    const std::string key = "'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TAMRIX ISP'";

    run_shell(wine + " " + shell_quoted(sandbox_variable("TAMRIXISP_WINDOWS_SETUP")) + " /S");
    for (const char* file : {"tamrixisp.exe", "tamrixisp_gui.exe", "favicon.ico", "LICENSE", "README.txt", "Uninstall.exe"})
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
    ASSERT_TRUE(std::filesystem::is_regular_file(menu / "TAMRIX ISP.lnk"));
    run_shell(wine + " reg query " + key + " /v DisplayName >/dev/null 2>&1");

    const auto version = WindowsProgram((folder / "tamrixisp.exe").string()).run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tamrixisp " TAMRIXISP_VERSION "\n");

    {
        Program start(sandbox_variable("TAMRIXISP_WINE"));
        start.start({"start", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\TAMRIX ISP\\TAMRIX ISP.lnk"}, "", {});
        Driver driver;
        const auto found = driver.ask({"window", "60"}).substr(3);
        EXPECT_EQ(found, "C:\\Program Files\\TAMRIX ISP\\tamrixisp_gui.exe");
        EXPECT_EQ(driver.text("retry"), "5");
        driver.ask({"close"});
        driver.ask({"gone", "60"});
        start.finish();
    }

    run_shell(wine + " 'C:\\Program Files\\TAMRIX ISP\\Uninstall.exe' /S");
    // The uninstaller returns at once and runs on from a copy of itself, whose last steps
    // are the shortcuts and the vendor's registry key.
    const auto left = [&] {
        std::vector<std::string> found;
        if (std::filesystem::exists(folder)) found.push_back(folder.string());
        if (std::filesystem::exists(menu)) found.push_back(menu.string());
        if (std::system((wine + " reg query " + key + " >/dev/null 2>&1").c_str()) == 0) found.push_back(key);
        if (std::system((wine + " reg query 'HKLM\\Software\\TAMRIX ISP developers' >/dev/null 2>&1").c_str()) == 0)
            found.push_back("HKLM\\Software\\TAMRIX ISP developers");
        return found;
    };
    std::vector<std::string> found = left();
    for (int i = 0; i < 120 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        found = left();
    }
    EXPECT_THAT(found, IsEmpty());
}

}  // namespace
}  // namespace tamrixisp::testing
