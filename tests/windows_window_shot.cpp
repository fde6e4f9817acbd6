// tamrixisp_gui.exe under Wine after it flashed a firmware file into tamrixisp_sim, worked by
// window_driver.exe; saves the window as a PNG (scripts/screenshot.sh makes
// docs/window-windows.png with it). Runs inside scripts/wine-sandbox.sh, whose Xvfb it draws on.
//
//   windows_window_shot SCREENSHOT.png FIRMWARE

#include <QImage>

#include <filesystem>
#include <iostream>

#include "pty_sim.hpp"
#include "temp_files.hpp"
#include "window_driver.hpp"
#include "wine_session.hpp"

using namespace tamrixisp::testing;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: windows_window_shot SCREENSHOT.png FIRMWARE\n";
        return 2;
    }
    try {
        // On drive C: as a Windows user's file would be, not under this machine's paths.
        const std::filesystem::path folder = sandbox_variable("WINEPREFIX") + "/drive_c/firmware";
        std::filesystem::create_directories(folder);
        const auto name = std::filesystem::path(argv[2]).filename();
        std::filesystem::copy_file(argv[2], folder / name, std::filesystem::copy_options::overwrite_existing);
        SimProcess sim;
        map_ports({{"COM5", sim.path()}});
        WindowsProgram window(sandbox_variable("TAMRIXISP_WINDOWS_GUI"));
        window.start({});
        {
            WindowDriver driver;
            driver.ask({"window", "60"});
            driver.ask({"set", "firmware", "C:\\firmware\\" + name.string()});
            driver.ask({"click", "flash"});
            driver.ask({"wait", "log", "DONE.", "120"});
            driver.ask({"wait-enabled", "flash", "30"});
            TempDir dir;
            driver.ask({"screenshot", windows_path(dir.path("window.bmp"))});
            if (!QImage(QString::fromStdString(dir.path("window.bmp"))).save(argv[1])) {
                std::cerr << "cannot write " << argv[1] << "\n";
                return 1;
            }
            driver.ask({"close"});
            driver.ask({"gone", "60"});
        }
        return window.finish().status;
    } catch (const std::exception& error) {
        std::cerr << "windows_window_shot: " << error.what() << "\n";
        return 1;
    }
}
