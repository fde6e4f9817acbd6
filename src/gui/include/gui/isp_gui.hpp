#pragma once
// The desktop flasher's window: port, retry time and firmware choice, two action buttons,
// progress and log. Jobs run on a worker thread and report through log_queue.

#include <QMainWindow>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootloader/boot_wiring.hpp"
#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"
#include "gui/log_queue.hpp"
#include "desktop/port_programmer.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QLabel;
class QPushButton;

namespace tamrixisp {

class ISPGui : public QMainWindow {
public:
    // `ports` lists the ports for the drop-down and opens the chosen one; both must outlive
    // the window and any job it started.
    explicit ISPGui(SerialPorts& ports, Clock& clock = system_clock());
    // Asks a running job to stop and waits for its worker, which ends within about two
    // seconds (the exchange under way ends within its read time-out, the stop follows it).
    ~ISPGui() override;

    // The texts of the port, firmware and retry fields.
    QString port_var() const;
    QString file_var() const;
    QString retry_var() const;
    void set_port_var(const QString& text);
    void set_file_var(const QString& text);
    void set_retry_var(const QString& text);

    // Stops a running job at its next exchange with the chip and closes the window once
    // the job has ended, the port closed; with no job running, closes the window at once.
    // Returns at once: the window stays responsive while the job ends.
    void stop_and_quit();

    // The one-shot timer of the next drain, started anew at the end of each drain.
    const QTimer& poll_timer() const { return poll_timer_; }

    void _refresh_ports();
    void _browse_file();
    void _on_erase_and_flash();
    void _on_erase_only();
    void _poll_log_queue();
    void _enable_buttons();

    LogQueue log_queue;
    QComboBox* port_combo = nullptr;
    QPushButton* flash_button = nullptr;
    QPushButton* erase_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QPlainTextEdit* log_text = nullptr;

protected:
    // Modal dialogs, replaceable so that tests answer them without blocking.
    virtual void _show_error(const QString& title, const QString& text);
    virtual std::optional<QString> _ask_firmware_path();
    // Asked when the window is closed during a job; true: stop it and quit.
    virtual bool _ask_stop_job();

    // During a job, asks whether to stop it; the window closes once it has ended.
    void closeEvent(QCloseEvent* event) override;

private:
    using Job = std::function<void(PortProgrammer&)>;
    // Runs before the port is opened and returns the job to run on the connected chip, so
    // that what can fail without the chip (reading the firmware file) fails before it.
    using PrepareJob = std::function<Job()>;

    void _build_widgets();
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
    void _show(const QueueItem& item);
    void _append_log(const QString& line);
    void _show_progress(const QueueItem& item);
    void _close_if_quitting();

    SerialPorts& ports_;
    Clock& clock_;
    QLineEdit* file_edit_ = nullptr;
    QLineEdit* retry_edit_ = nullptr;
    bool job_running_ = false;  // from a job's start until its worker has posted _enable_buttons
    QTimer poll_timer_;
    std::unique_ptr<QThread> worker_;  // the last job's, finished or not; it reads stop_flag()
    bool quit_when_job_ends_ = false;
};

}  // namespace tamrixisp
