// window_driver.exe: drives tamrixisp_gui.exe through its real controls, as a user's clicks
// and keys would, for the window's tests under Wine (tests/test_windows_window.cpp). It reads
// one command a line on standard input and answers each with one line on standard output;
// texts travel as UTF-8 with backslash, tab and line ends escaped (\\, \t, \n, \r).
//
//   window SECONDS            wait for the window "TAMRIX ISP Flasher"; "ok PATH" (its program)
//   text NAME                 a control's text
//   set NAME TEXT             a control's text replaced (WM_SETTEXT), as typing would
//   items NAME                a drop-down's entries: "SELECTED\tENTRY\tENTRY..." (SELECTED -1: none)
//   select NAME TEXT          picks an entry of a drop-down as the user does (CBN_SELCHANGE)
//   click NAME                presses a button (posted BM_CLICK: a box it opens would block a
//                             sent one); "ok SECONDS", the press's wall-clock time since 1970
//   enabled NAME              "1" or "0"
//   progress                  the bar: "VALUE MAXIMUM"
//   wait NAME TEXT SECONDS    until the control's text holds TEXT; "ok" or "error ...: TEXT"
//   wait-enabled NAME SECONDS until the control is enabled
//   dialog SECONDS            the window's box (a #32770 of its process): "TITLE\tCLASS:ID:TEXT..."
//   dialog-set ID TEXT        a control of that box given a text
//   dialog-items ID           a drop-down of that box: its entries, as items gives them
//   dialog-click CAPTION      a button of that box pressed
//   dialog-gone SECONDS       until no box is open
//   tab-order                 the names of the controls that Tab visits from the first, in turn
//   rect NAME                 the control's place in the window's client area: "LEFT TOP RIGHT BOTTOM"
//   client                    the client area's size: "WIDTH HEIGHT"
//   resize WIDTH HEIGHT       the window resized to that outer size
//   screenshot PATH           the window as it shows, frame and all, into a 24-bit BMP file
//   close                     the window's close control (WM_CLOSE)
//   end-session               a logoff: WM_QUERYENDSESSION, whose answer it gives, then WM_ENDSESSION
//   gone SECONDS              until the window no longer exists
// NAME is one of port, refresh, retry, firmware, browse, flash, erase, bar, label, log.

#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/wide_text.hpp"
#include "driver_text.hpp"
#include "win32_gui/control_ids.hpp"
#include "window_rules/window_text.hpp"

namespace {

using namespace tamrixisp;
using namespace tamrixisp::win32;
using tamrixisp::testing::driver_escaped;
using tamrixisp::testing::driver_unescaped;
using tamrixisp::testing::split;

const std::vector<std::pair<std::string, int>> CONTROLS{
    {"port", PORT_COMBO},       {"refresh", REFRESH_BUTTON}, {"retry", RETRY_EDIT},     {"firmware", FIRMWARE_EDIT},
    {"browse", BROWSE_BUTTON},  {"flash", FLASH_BUTTON},     {"erase", ERASE_BUTTON},   {"bar", PROGRESS_BAR},
    {"label", PROGRESS_LABEL},  {"log", LOG_EDIT},           {"port-label", PORT_LABEL}, {"retry-label", RETRY_LABEL},
    {"firmware-label", FIRMWARE_LABEL}};

struct Failure {
    std::string text;
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    for (const auto& part : split(line, '\t')) parts.push_back(driver_unescaped(part));
    return parts;
}

std::string window_text(HWND window) {
    const auto length = ::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto copied = ::SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied));
    return utf8_from_wide(text);
}

std::string class_name(HWND window) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    return utf8_from_wide(name);
}

double now_seconds() {
    FILETIME time{};
    ::GetSystemTimePreciseAsFileTime(&time);
    const auto ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(ticks - 116444736000000000ULL) / 1e7;  // 100 ns ticks since 1601
}

bool wait_until(double seconds, const std::function<bool()>& done) {
    const double until = now_seconds() + seconds;
    while (!done()) {
        if (now_seconds() > until) return false;
        ::Sleep(20);
    }
    return true;
}

class Driver {
public:
    std::string run(const std::vector<std::string>& f) {
        const std::string& command = f.at(0);
        if (command == "window") return find_window(number(f, 1));
        if (command == "text") return driver_escaped(window_text(control(f, 1)));
        if (command == "set") {
            ::SendMessageW(control(f, 1), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide_from_utf8(arg(f, 2)).c_str()));
            return "ok";
        }
        if (command == "items") return items(control(f, 1));
        if (command == "select") return select(f);
        if (command == "click") {
            const double pressed = now_seconds();
            ::PostMessageW(control(f, 1), BM_CLICK, 0, 0);
            return "ok " + std::to_string(pressed);
        }
        if (command == "enabled") return ::IsWindowEnabled(control(f, 1)) ? "1" : "0";
        if (command == "progress") {
            const HWND bar = control_by_id(PROGRESS_BAR);
            return std::to_string(::SendMessageW(bar, PBM_GETPOS, 0, 0)) + " " +
                   std::to_string(::SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
        }
        if (command == "wait") return wait_for_text(control(f, 1), arg(f, 2), number(f, 3));
        if (command == "wait-enabled") {
            const HWND c = control(f, 1);
            return wait_until(number(f, 2), [&] { return ::IsWindowEnabled(c) != 0; }) ? "ok" : "error still disabled";
        }
        if (command == "dialog") return dialog(number(f, 1));
        if (command == "dialog-set") {
            const HWND c = ::GetDlgItem(open_dialog(), std::stoi(arg(f, 1)));
            if (c == nullptr) throw Failure{"no control " + arg(f, 1) + " in the box"};
            ::SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide_from_utf8(arg(f, 2)).c_str()));
            return "ok";
        }
        if (command == "dialog-items") {
            const HWND c = ::GetDlgItem(open_dialog(), std::stoi(arg(f, 1)));
            if (c == nullptr) throw Failure{"no control " + arg(f, 1) + " in the box"};
            return items(c);
        }
        if (command == "dialog-click") return dialog_click(arg(f, 1));
        if (command == "dialog-gone")
            return wait_until(number(f, 1), [&] { return find_dialog() == nullptr; }) ? "ok" : "error a box is open";
        if (command == "tab-order") return tab_order();
        if (command == "rect") return rect(control(f, 1));
        if (command == "client") {
            RECT r{};
            ::GetClientRect(window(), &r);
            return std::to_string(r.right) + " " + std::to_string(r.bottom);
        }
        if (command == "resize") {
            ::SetWindowPos(window(), nullptr, 0, 0, static_cast<int>(number(f, 1)), static_cast<int>(number(f, 2)),
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            return "ok";
        }
        if (command == "screenshot") return screenshot(arg(f, 1));
        if (command == "close") {
            ::PostMessageW(window(), WM_CLOSE, 0, 0);
            return "ok";
        }
        if (command == "end-session") return end_session();
        if (command == "gone")
            return wait_until(number(f, 1), [&] { return ::IsWindow(window_) == 0; }) ? "ok" : "error still open";
        throw Failure{"unknown command " + command};
    }

private:
    static const std::string& arg(const std::vector<std::string>& f, std::size_t i) {
        if (i >= f.size()) throw Failure{"missing argument " + std::to_string(i)};
        return f[i];
    }
    static double number(const std::vector<std::string>& f, std::size_t i) { return std::stod(arg(f, i)); }

    HWND window() const {
        if (window_ == nullptr) throw Failure{"no window yet (window SECONDS first)"};
        return window_;
    }
    HWND control_by_id(int id) const {
        const HWND c = ::GetDlgItem(window(), id);
        if (c == nullptr) throw Failure{"the window has no control " + std::to_string(id)};
        return c;
    }
    HWND control(const std::vector<std::string>& f, std::size_t i) const {
        for (const auto& [name, id] : CONTROLS)
            if (name == arg(f, i)) return control_by_id(id);
        throw Failure{"no control named " + arg(f, i)};
    }
    static std::string name_of(int id) {
        for (const auto& [name, control_id] : CONTROLS)
            if (control_id == id) return name;
        return std::to_string(id);
    }

    std::string find_window(double seconds) {
        const auto title = wide_from_utf8(WINDOW_TITLE);
        if (!wait_until(seconds, [&] {
                window_ = ::FindWindowW(nullptr, title.c_str());
                return window_ != nullptr && ::IsWindowVisible(window_);
            }))
            throw Failure{"no window titled " + std::string(WINDOW_TITLE)};
        ::GetWindowThreadProcessId(window_, &process_);
        return "ok " + driver_escaped(program_of(process_));
    }

    static std::string program_of(DWORD process) {
        const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
        if (handle == nullptr) return "?";
        wchar_t path[MAX_PATH * 4] = {};
        DWORD size = MAX_PATH * 4;
        const bool known = ::QueryFullProcessImageNameW(handle, 0, path, &size) != 0;
        ::CloseHandle(handle);
        return known ? utf8_from_wide(path) : "?";
    }

    static std::string items(HWND combo) {
        std::string reply = std::to_string(::SendMessageW(combo, CB_GETCURSEL, 0, 0));
        const auto count = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            std::wstring item(static_cast<std::size_t>(::SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
            item.resize(static_cast<std::size_t>(::SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
            reply += "\t" + driver_escaped(utf8_from_wide(item));
        }
        return reply;
    }

    std::string select(const std::vector<std::string>& f) {
        const HWND combo = control(f, 1);
        const auto text = wide_from_utf8(arg(f, 2));
        const auto index = ::SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
        if (index == CB_ERR) throw Failure{"no entry " + arg(f, 2)};
        ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        ::SendMessageW(window(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
        return "ok";
    }

    static std::string wait_for_text(HWND c, const std::string& text, double seconds) {
        std::string last;
        if (wait_until(seconds, [&] {
                last = window_text(c);
                return last.find(text) != std::string::npos;
            }))
            return "ok";
        return "error no " + driver_escaped(text) + " in: " + driver_escaped(last);
    }

    // A visible box (a message box, a task dialog, the file dialog) of the window's process.
    HWND find_dialog() const {
        struct Search {
            DWORD process;
            HWND found;
        } search{process_, nullptr};
        ::EnumWindows(
            [](HWND w, LPARAM data) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(data);
                DWORD process = 0;
                ::GetWindowThreadProcessId(w, &process);
                if (process != s.process || !::IsWindowVisible(w) || class_name(w) != "#32770") return TRUE;
                s.found = w;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }
    HWND open_dialog() const {
        window();
        const HWND d = find_dialog();
        if (d == nullptr) throw Failure{"no box is open"};
        return d;
    }

    std::string dialog(double seconds) {
        window();
        HWND d = nullptr;
        if (!wait_until(seconds, [&] { return (d = find_dialog()) != nullptr; })) throw Failure{"no box opened"};
        ::Sleep(100);  // its controls are made just after it shows
        std::string reply = driver_escaped(window_text(d));
        std::vector<HWND> children;
        ::EnumChildWindows(
            d,
            [](HWND w, LPARAM data) -> BOOL {
                reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&children));
        for (const HWND c : children)
            if (::IsWindowVisible(c))
                reply += "\t" + driver_escaped(class_name(c) + ":" + std::to_string(::GetDlgCtrlID(c)) + ":" + window_text(c));
        return reply;
    }

    std::string dialog_click(const std::string& caption) {
        const HWND d = open_dialog();
        struct Search {
            std::wstring caption;
            HWND found;
        } search{wide_from_utf8(caption), nullptr};
        ::EnumChildWindows(
            d,
            [](HWND w, LPARAM data) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(data);
                if (class_name(w) != "Button" || utf8_from_wide(s.caption) != window_text(w)) return TRUE;
                s.found = w;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) throw Failure{"no button " + caption + " in the box"};
        ::PostMessageW(search.found, BM_CLICK, 0, 0);
        return "ok";
    }

    std::string tab_order() const {
        std::string reply;
        const HWND first = ::GetNextDlgTabItem(window(), nullptr, FALSE);
        HWND c = first;
        for (int i = 0; c != nullptr && i < 32; ++i) {
            reply += (reply.empty() ? "" : "\t") + name_of(::GetDlgCtrlID(c));
            c = ::GetNextDlgTabItem(window(), c, FALSE);
            if (c == first) break;
        }
        return reply;
    }

    std::string rect(HWND c) const {
        RECT r{};
        ::GetWindowRect(c, &r);
        ::MapWindowPoints(HWND_DESKTOP, window(), reinterpret_cast<POINT*>(&r), 2);
        return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
               std::to_string(r.bottom);
    }

    std::string screenshot(const std::string& path) const {
        RECT r{};
        ::GetWindowRect(window(), &r);
        const int width = r.right - r.left, height = r.bottom - r.top;
        const HDC screen = ::GetDC(nullptr);
        const HDC memory = ::CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        const auto old = ::SelectObject(memory, bitmap);
        ::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
        ::GdiFlush();
        const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3), size = row * static_cast<DWORD>(height);
        const BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                                    sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
        FILE* out = ::_wfopen(wide_from_utf8(path).c_str(), L"wb");
        if (out != nullptr) {
            std::fwrite(&file, sizeof file, 1, out);
            std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
            std::fwrite(bits, size, 1, out);
            std::fclose(out);
        }
        ::SelectObject(memory, old);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
        ::ReleaseDC(nullptr, screen);
        if (out == nullptr) throw Failure{"cannot write " + path};
        return "ok";
    }

    std::string end_session() {
        DWORD_PTR allowed = 0;
        ::SendMessageTimeoutW(window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &allowed);
        // Windows ends the process once the window has returned from WM_ENDSESSION: what the
        // window does before it returns is all it gets to do.
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(window(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
        return "ok " + std::to_string(allowed);
    }

    HWND window_ = nullptr;
    DWORD process_ = 0;
};

}  // namespace

int wmain() {
    ::_setmode(::_fileno(stdout), _O_BINARY);  // replies end in LF alone
    Driver driver;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string reply;
        try {
            reply = driver.run(fields(line));
        } catch (const Failure& failure) {
            reply = "error " + driver_escaped(failure.text);
        } catch (const std::exception& error) {
            reply = "error " + driver_escaped(error.what());
        }
        std::cout << reply << "\n" << std::flush;
    }
    return 0;
}
