/*
 * Carries a job from a button press to its end. The UI thread checks the fields, disables the
 * buttons and starts a worker, which puts log and progress items in log_queue; a timer on the UI
 * thread drains them into the view. As its last act the worker posts the job's end, and the UI
 * thread then joins it and enables the buttons again. The three bool members change only on the UI
 * thread and need no lock; a stop reaches the worker through the stop flag handed to the
 * connection.
 */
#include "window_rules/window_rules.hpp"

#include <algorithm>
#include <climits>
#include <exception>

#include "base/stop_signals.hpp"
#include "bootloader/steps.hpp"
#include "desktop/jobs.hpp"
#include "window_rules/window_text.hpp"

namespace tamrixisp {
namespace {

// The job's error is the one to show; a port that will not close adds nothing to it.
void close_quietly(Programmer& isp) {
    try {
        isp.close();
    } catch (const std::exception&) {
    }
}

}  // namespace

WindowRules::WindowRules(WindowView& view, SerialPorts& ports, Clock& clock)
    : view_(view), ports_(ports), clock_(clock) {}

WindowRules::~WindowRules() {
    // Comes before the join, which would otherwise wait for the job to run to its normal end.
    if (job_running_) request_stop();
    view_.join_worker();
}

void WindowRules::start() {
    view_.set_field_text(TextField::Retry, RETRY_START);
    _refresh_ports();
    view_.start_timer(POLL_INTERVAL_MS);
}

void WindowRules::_refresh_ports() {
    // Read before set_ports replaces the entries. With COM3 selected and COM1 and COM4 now listed,
    // COM1 becomes the selection.
    const std::string selected = view_.read_fields().port;
    const auto names = ports_.list();
    const bool still_listed = std::find(names.begin(), names.end(), selected) != names.end();
    view_.set_ports(names, names.empty() ? std::string() : still_listed ? selected : names.front());
}

void WindowRules::_browse_file() {
    if (const auto path = view_.ask_firmware_path(BROWSE_TITLE, firmware_filters()))
        view_.set_field_text(TextField::Firmware, *path);
}

std::optional<std::pair<std::string, double>> WindowRules::_get_port_and_retry() {
    const auto fields = view_.read_fields();
    if (fields.port.empty()) {
        view_.show_error(ERROR_TITLE, NO_PORT_TEXT);
        return std::nullopt;
    }
    const auto seconds = parse_seconds(fields.retry);
    // "0" passes and means no waiting line in _connect; "-0.5" and "abc" end in the error box.
    if (!seconds || *seconds < 0) {
        view_.show_error(ERROR_TITLE, BAD_RETRY_TEXT);
        return std::nullopt;
    }
    return std::pair{fields.port, *seconds};
}

std::optional<BootWiring> WindowRules::_get_wiring() {
    try {
        return boot_wiring_from_environment();
    } catch (const std::exception& error) {
        view_.show_error(ERROR_TITLE, error.what());
        return std::nullopt;
    }
}

void WindowRules::_on_erase_and_flash() {
    if (job_running_) return;  // the buttons are disabled; a view's shortcut may still ask
    const auto checked = _get_port_and_retry();
    if (!checked) return;
    // trimmed_text returns a view into the temporary that read_fields returned, so the text is
    // copied before that temporary dies at the end of the statement.
    const std::string path(trimmed_text(view_.read_fields().firmware));
    if (path.empty()) {
        view_.show_error(ERROR_TITLE, NO_FIRMWARE_TEXT);
        return;
    }
    const auto wiring = _get_wiring();
    if (!wiring) return;
    const auto [port, seconds] = *checked;
    // The lambda holds copies, because it runs on the worker after this method and its locals are
    // gone.
    _start_action([this, port, path, seconds, wiring = *wiring] { _worker_flash(port, path, seconds, wiring); });
}

void WindowRules::_on_erase_only() {
    if (job_running_) return;
    const auto checked = _get_port_and_retry();
    if (!checked) return;
    const auto wiring = _get_wiring();
    if (!wiring) return;
    const auto [port, seconds] = *checked;
    _start_action([this, port, seconds, wiring = *wiring] { _worker_erase(port, seconds, wiring); });
}

void WindowRules::_start_action(std::function<void()> target) {
    view_.set_actions_enabled(false);
    job_running_ = true;
    view_.clear_log();
    view_.set_progress(progress_maximum_, 0, "");
    // Must come before the worker starts: a stop left over from an earlier job would otherwise end
    // the new one.
    withdraw_stop_request();
    view_.start_worker(std::move(target));
}

void WindowRules::_enable_buttons() {
    view_.join_worker();  // it has nothing left to do but return
    // After the join nothing more can be put, so this drain shows the job's last lines before the
    // window may close.
    _drain();
    view_.set_actions_enabled(true);
    job_running_ = false;
    // While the stop question is open, _on_close is still waiting further up the stack; it decides
    // about closing once the answer is in.
    if (quit_when_job_ends_ && !asking_stop_) view_.close_window();
}

bool WindowRules::_on_close() {
    if (!job_running_) return true;
    if (quit_when_job_ends_ || asking_stop_) return false;
    asking_stop_ = true;
    const bool stop = view_.ask_stop_job(stop_question());
    asking_stop_ = false;
    // quit_when_job_ends_ counts here too: stop_and_quit may have run while the question was open,
    // and then the window closes even on a "keep" answer.
    if (!job_running_) return stop || quit_when_job_ends_;  // the job ended while the question was open
    if (stop) stop_and_quit();
    return false;
}

void WindowRules::stop_and_quit() {
    if (!job_running_) {
        view_.close_window();
        return;
    }
    request_stop();
    quit_when_job_ends_ = true;
}

void WindowRules::_worker_flash(const std::string& port, const std::string& filepath, double retry_timeout,
                                const BootWiring& wiring) {
    // Capturing by reference is enough here, since _run_worker calls this before it returns; the
    // Job it yields owns the loaded firmware.
    _run_worker(port, retry_timeout, wiring, [&] {
        return Job([this, firmware = load_firmware(filepath)](PortProgrammer& isp) {
            run_erase_and_flash(
                isp, firmware, [this](const std::string& msg) { _log(msg); },
                [this](const std::string& phase, std::uint64_t done, std::uint64_t total) {
                    _report_progress(phase, done, total);
                });
        });
    });
}

void WindowRules::_worker_erase(const std::string& port, double retry_timeout, const BootWiring& wiring) {
    _run_worker(port, retry_timeout, wiring, [this] {
        return Job([this](PortProgrammer& isp) { run_erase_only(isp, [this](const std::string& msg) { _log(msg); }); });
    });
}

void WindowRules::_run_worker(const std::string& port, double retry_timeout, const BootWiring& wiring,
                              const PrepareJob& prepare) {
    {
        // Declared outside the try so that the handler can still close the port; null there when
        // prepare or _connect threw.
        std::unique_ptr<PortProgrammer> isp;
        std::vector<SkippedPort> skipped;  // the chosen port, when no chip answered on it
        // An exception that left the thread's body would terminate the program, so a failure
        // becomes log lines instead.
        try {
            const auto job = prepare();
            isp = _connect(port, retry_timeout, wiring, skipped);
            job(*isp);
        } catch (const std::exception& error) {
            for (const auto& port_skipped : skipped) _log(skipped_port_line(port_skipped));
            _log(std::string("ERROR: ") + error.what());
            if (isp) close_quietly(*isp);
        }
    }  // the programmer is gone before the window hears that the job ended
    view_.post_job_ended();
}

std::unique_ptr<PortProgrammer> WindowRules::_connect(const std::string& port, double retry_timeout,
                                                      const BootWiring& wiring, std::vector<SkippedPort>& skipped) {
    _log("Connecting to MCU via " + port + " ...");
    if (retry_timeout > 0)
        _log("Waiting up to " + general_number(retry_timeout) + "s for MCU to enter boot mode ...");
    // `skipped` is filled through a pointer because a connect that throws returns nothing, and
    // _run_worker still has to log those ports.
    auto isp = PortProgrammer::connect(ports_, clock_, port,
                                       {.wiring = wiring,
                                        .stop = &stop_flag(),
                                        .retry_timeout = retry_timeout,
                                        .skipped = &skipped});
    say_connected(*isp, [this](const std::string& msg) { _log(msg); });
    return isp;
}

void WindowRules::_log(const std::string& msg) { log_queue.put({"log", msg}); }

void WindowRules::_report_progress(const std::string& phase, std::uint64_t current, std::uint64_t total) {
    log_queue.put({"progress", phase, current, total});
}

void WindowRules::_poll_log_queue() {
    _drain();
    // Started only after the drain, so a slow drain never overlaps the next and one timer at most
    // is pending.
    view_.start_timer(POLL_INTERVAL_MS);
}

void WindowRules::_drain() {
    // take locks for one item at a time, so the worker can go on adding lines while the view shows
    // this one.
    while (const auto item = log_queue.take()) {
        try {
            _show(*item);
        } catch (const std::exception&) {
            // one item that cannot be shown must not stop the log
        }
    }
}

void WindowRules::_show(const QueueItem& item) {
    if (item.tag == "log")
        view_.append_log(item.text);
    else if (item.tag == "progress")
        _show_progress(item);
}

void WindowRules::_show_progress(const QueueItem& item) {
    // Progress bars count in int: images beyond 2 GiB are scaled down so that both numbers fit.
    const std::uint64_t maximum = std::max<std::uint64_t>(item.total, 1);
    // 600 bytes give scale 1 and stay 600; 5,000,000,000 bytes give 2 + 1 = 3 and a maximum of
    // 1,666,666,666. The label keeps the unscaled numbers.
    const std::uint64_t scale = maximum / INT_MAX + 1;
    progress_maximum_ = static_cast<int>(maximum / scale);
    view_.set_progress(progress_maximum_, static_cast<int>(std::min(item.done, maximum) / scale),
                       progress_text(item.text, item.done, item.total));
}

}  // namespace tamrixisp
