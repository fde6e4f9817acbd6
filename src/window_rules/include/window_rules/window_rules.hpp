#pragma once
// Every rule of the desktop flasher's window, for any toolkit: the checks before a job and
// their error boxes, starting a job on a worker and ending it, the log queue and its drain
// every 100 ms, what a log or progress item shows, the buttons' two states, Refresh's
// selection, and the question when the window is closed during a job. It reaches the
// widgets only through a WindowView.
//
// A view constructs one WindowRules, builds its widgets, calls start(), and then forwards
// its events: "Refresh" to _refresh_ports, "Browse..." to _browse_file, the two action
// buttons to _on_erase_and_flash and _on_erase_only, its timer to _poll_log_queue, the call
// that the worker posts to _enable_buttons, and its close event to _on_close. All of them
// run on the user-interface thread; the worker thread touches only log_queue and the
// view's post_job_ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootloader/boot_wiring.hpp"
#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"
#include "bootloader/sync_answer.hpp"
#include "desktop/port_programmer.hpp"
#include "window_rules/log_queue.hpp"
#include "window_rules/window_view.hpp"

namespace tamrixisp {

class WindowRules {
public:
    // Milliseconds from the end of one drain of log_queue to the start of the next.
    static constexpr int POLL_INTERVAL_MS = 100;

    // `view`, `ports` and `clock` must outlive the rules. `ports` lists the ports for the
    // drop-down (on the UI thread) and opens the chosen one (on the worker); the view calls
    // nothing of the rules before start().
    WindowRules(WindowView& view, SerialPorts& ports, Clock& clock = system_clock());
    // Asks a running job to stop and joins its worker through the view, which ends within
    // about two seconds (the exchange under way ends within its read time-out, the stop
    // follows it). So what the view's join_worker uses must still exist: a view that holds
    // its WindowRules as a member declares it after its worker's handle.
    ~WindowRules();
    WindowRules(const WindowRules&) = delete;
    WindowRules& operator=(const WindowRules&) = delete;

    // Once the view's widgets exist: the retry field's "5", the port list (_refresh_ports)
    // and the first drain 100 ms ahead.
    void start();

    // "Refresh": lists the ports anew; a selected port still listed stays selected, else the
    // first one listed is, and none when there is none. Blocks while the ports are listed.
    void _refresh_ports();
    // "Browse...": a chosen firmware path replaces the firmware field's text; a cancel
    // leaves it.
    void _browse_file();
    // The two action buttons: the checks, each with its error box, then the job.
    void _on_erase_and_flash();
    void _on_erase_only();
    // The timer's call: shows every item of log_queue, then starts the timer for the next.
    void _poll_log_queue();
    // The end of a job, which its worker posts: joins the worker, shows what the job left in
    // log_queue, enables both action buttons and, when a stop was asked for the window's
    // close, closes the window, all in this one call.
    void _enable_buttons();
    // The view's close event: true when the window may close now. During a job it asks the
    // stop question (once: while the stop it set takes effect, it asks nothing more) and
    // returns false; a stop closes the window when the job has ended. A job that ends while
    // the question is open lets the window close at a stop answer.
    bool _on_close();
    // A stop without a question (SIGTERM, SIGINT): during a job, stops it at its next
    // exchange with the chip and closes the window once the job has ended; with no job
    // running, closes the window at once. Returns at once.
    void stop_and_quit();

    // From a job's start until its _enable_buttons.
    bool job_running() const { return job_running_; }

    // The one channel from the worker to the window.
    LogQueue log_queue;

private:
    using Job = std::function<void(PortProgrammer&)>;
    // Runs before the port is opened and returns the job to run on the connected chip, so
    // that what can fail without the chip (reading the firmware file) fails before it.
    using PrepareJob = std::function<Job()>;

    // The port and the retry seconds, or nothing after the error box of the first check that
    // fails: no port selected, then a retry text that is no number of at least 0.
    std::optional<std::pair<std::string, double>> _get_port_and_retry();
    // TAMRIXISP_RESET and TAMRIXISP_BOOT, read as a job starts; an error box when either is bad.
    std::optional<BootWiring> _get_wiring();
    void _start_action(std::function<void()> target);
    void _worker_flash(const std::string& port, const std::string& filepath, double retry_timeout,
                       const BootWiring& wiring);
    void _worker_erase(const std::string& port, double retry_timeout, const BootWiring& wiring);
    void _run_worker(const std::string& port, double retry_timeout, const BootWiring& wiring,
                     const PrepareJob& prepare);
    std::unique_ptr<PortProgrammer> _connect(const std::string& port, double retry_timeout, const BootWiring& wiring,
                                             std::vector<SkippedPort>& skipped);
    void _log(const std::string& msg);
    void _report_progress(const std::string& phase, std::uint64_t current, std::uint64_t total);
    void _drain();
    void _show(const QueueItem& item);
    void _show_progress(const QueueItem& item);

    WindowView& view_;
    SerialPorts& ports_;
    Clock& clock_;
    bool job_running_ = false;
    bool quit_when_job_ends_ = false;  // a stop was asked for the window's close
    bool asking_stop_ = false;         // the stop question is open
    int progress_maximum_ = 100;       // the bar's, kept from one job to the next
};

}  // namespace tamrixisp
