#pragma once
// The desktop flasher's window on Windows: a view of WindowRules in Win32's own controls. It
// lays out and draws the controls, shows the boxes and dialogs, and runs the timer, the
// worker thread and the call the worker posts; every rule is WindowRules'.

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootloader/link.hpp"
#include "layout.hpp"
#include "window_rules/window_rules.hpp"
#include "window_rules/window_view.hpp"

namespace tamrixisp::win32 {

class Win32Window final : public WindowView {
public:
    // Creates the window and its controls, hidden; throws Error when Windows refuses.
    Win32Window(HINSTANCE instance, SerialPorts& ports);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Shows the window and runs its message loop until it is closed; the program's status.
    int run(int show);

    FieldTexts read_fields() override;
    void set_field_text(TextField field, const std::string& text) override;
    void set_ports(const std::vector<std::string>& names, const std::string& selected) override;
    void set_actions_enabled(bool enabled) override;
    void clear_log() override;
    void append_log(const std::string& line) override;
    void set_progress(int maximum, int value, const std::string& label) override;
    void show_error(const std::string& title, const std::string& text) override;
    bool ask_stop_job(const StopQuestion& question) override;
    std::optional<std::string> ask_firmware_path(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
    void close_window() override;
    void start_timer(int milliseconds) override;
    void start_worker(std::function<void()> body) override;
    void join_worker() override;
    void post_job_ended() override;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    void _build_widgets();
    HWND add_control(int id, const wchar_t* window_class, const std::string& text, DWORD style, DWORD ex_style = 0);
    HWND control(int id) const;
    // The message font and the controls' sizes at `dpi`, which a move to another monitor or a
    // change of the system's font changes.
    void use_dpi(UINT dpi);
    NaturalSizes measure() const;
    void lay_out();
    void set_icons();
    void on_command(int id, int code);
    // A logoff or shutdown: what SIGTERM does on Linux. Windows ends the process once this
    // returns, so it waits here, dispatching messages, for the job to stop and the window to go.
    void end_session();

    HINSTANCE instance_;
    HWND window_ = nullptr;  // set once, before any worker starts
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    HFONT font_ = nullptr;
    HICON big_icon_ = nullptr;
    HICON small_icon_ = nullptr;
    HWND focus_ = nullptr;  // the control that had the focus when the window was deactivated
    NaturalSizes sizes_{};
    std::thread worker_;
    WindowRules rules_;  // after worker_: its destructor joins the worker through join_worker
};

}  // namespace tamrixisp::win32
