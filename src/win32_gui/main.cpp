// tamrixisp_gui.exe: the desktop flasher's window on Windows. A program of the GUI subsystem
// (no console window); it takes no arguments.

#include <windows.h>
#include <commctrl.h>

#include <exception>

#include "base/wide_text.hpp"
#include "serial/win32_serial.hpp"
#include "win32_window.hpp"
#include "window_rules/window_text.hpp"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&classes);
    try {
        tamrixisp::Win32SerialPorts ports;
        tamrixisp::win32::Win32Window window(instance, ports);
        return window.run(show);
    } catch (const std::exception& error) {
        // A window program has no console to say it on.
        ::MessageBoxW(nullptr, tamrixisp::wide_from_utf8(error.what()).c_str(),
                      tamrixisp::wide_from_utf8(tamrixisp::WINDOW_TITLE).c_str(), MB_OK | MB_ICONERROR);
        return 1;
    }
}
