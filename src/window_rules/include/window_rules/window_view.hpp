#pragma once
// What the window's rules ask of a toolkit: the passive view under WindowRules. A view
// draws, reads its widgets and forwards the user's events to WindowRules; it decides
// nothing. Every member is called on the user-interface thread (the thread that runs the
// view's event loop and constructed the WindowRules), except post_job_ended, which the
// worker calls. None of them may call back into WindowRules before it returns, except
// where a member says so (the modal ones run the event loop).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamrixisp {

// The texts of the three fields, as UTF-8, as they stand (no white space taken off).
struct FieldTexts {
    std::string port;      // the drop-down's selected entry, empty when it has none
    std::string retry;     // the retry field
    std::string firmware;  // the firmware field
};

// The two fields whose text the rules set; the port is set through set_ports.
enum class TextField { Retry, Firmware };

// One file-type filter of the file dialog: its name and its patterns, in order
// ("Firmware files", {"*.hex", "*.bin"}). Each view writes them in its toolkit's form.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

// The question asked when the window is closed during a job; its answer is true for
// `stop` ("Stop it and quit"), false for `keep`, which is also the default and the escape.
struct StopQuestion {
    std::string title;
    std::string text;
    std::string keep;
    std::string stop;
};

class WindowView {
public:
    virtual ~WindowView() = default;

    // The fields' texts. UI thread.
    virtual FieldTexts read_fields() = 0;
    // Replaces a field's text. UI thread.
    virtual void set_field_text(TextField field, const std::string& text) = 0;
    // Makes `names` the drop-down's entries, in order (also when empty), and selects
    // `selected`, which is one of them, or nothing when it is empty. UI thread.
    virtual void set_ports(const std::vector<std::string>& names, const std::string& selected) = 0;
    // Enables or disables both action buttons ("Erase && Flash", "Erase Only"). UI thread.
    virtual void set_actions_enabled(bool enabled) = 0;
    // Empties the log area. UI thread.
    virtual void clear_log() = 0;
    // Appends `line` and a line break at the log's end, and scrolls so that the end shows,
    // also when the user had scrolled elsewhere; keeps the user's selection. The log stays
    // read-only for the user. UI thread.
    virtual void append_log(const std::string& line) = 0;
    // Sets the progress bar's maximum (at least 1) and value (0 to maximum), and the text
    // of the label below it. UI thread.
    virtual void set_progress(int maximum, int value, const std::string& label) = 0;

    // A modal error box with one button; returns once the user has dismissed it. The event
    // loop runs meanwhile, so posted calls and timers may reach WindowRules. UI thread.
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // Asks the stop question modally; true when the user chose question.stop. The event loop
    // runs meanwhile, so the job's end (WindowRules::_enable_buttons) may run before this
    // returns. UI thread.
    virtual bool ask_stop_job(const StopQuestion& question) = 0;
    // A modal file-open dialog with `title` and `filters` (the first one selected); the path
    // chosen, as UTF-8, or nothing when the user cancelled. The event loop runs meanwhile.
    // UI thread.
    virtual std::optional<std::string> ask_firmware_path(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
    // Closes the window, which ends the event loop and so the program. WindowRules calls it
    // only when no job runs; the view's close event then asks WindowRules::_on_close, which
    // lets it through. Never called from inside _on_close. UI thread.
    virtual void close_window() = 0;

    // Calls WindowRules::_poll_log_queue once, `milliseconds` from now, on the UI thread
    // (a one-shot timer: Qt's QTimer, Win32's SetTimer and WM_TIMER). At most one is pending:
    // the rules start the next only from the drain that the last one ran. UI thread.
    virtual void start_timer(int milliseconds) = 0;

    // Starts a new thread that runs `body` and returns at once. The thread must be one the
    // serial backend can use (Qt's needs a QThread; std::thread does for Win32's). There is
    // at most one at a time: the rules join the last one before they start the next. UI
    // thread.
    virtual void start_worker(std::function<void()> body) = 0;
    // Blocks until the last worker started has returned from its body; returns at once when
    // there is none or it has been joined already. UI thread.
    virtual void join_worker() = 0;
    // Makes WindowRules::_enable_buttons run once on the UI thread, as soon as that thread is
    // free (Qt's queued call, Win32's PostMessageW to a private message). Returns at once,
    // without waiting for it. Called by the worker, as the last thing its body does.
    virtual void post_job_ended() = 0;
};

}  // namespace tamrixisp
