#pragma once
// The desktop flasher's window in Qt Widgets: the view of WindowRules. It lays out the
// widgets, shows the dialogs and runs the timer and the worker's thread; every rule of
// what they do is WindowRules'.

#include <QMainWindow>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/clock.hpp"
#include "bootloader/link.hpp"
#include "window_rules/window_rules.hpp"
#include "window_rules/window_view.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QLabel;
class QPushButton;

namespace tamrixisp {

class ISPGui : public QMainWindow, private WindowView {
public:
    // `ports` lists the ports for the drop-down and opens the chosen one; both must outlive
    // the window and any job it started.
    explicit ISPGui(SerialPorts& ports, Clock& clock = system_clock());

    // The texts of the port, firmware and retry fields.
    QString port_var() const;
    QString file_var() const;
    QString retry_var() const;
    void set_port_var(const QString& text);
    void set_file_var(const QString& text);
    void set_retry_var(const QString& text);

    // WindowRules::stop_and_quit, for the stop signals.
    void stop_and_quit() { rules_.stop_and_quit(); }

    // The one-shot timer of the next drain, started anew at the end of each drain.
    const QTimer& poll_timer() const { return poll_timer_; }
    WindowRules& rules() { return rules_; }

    void _refresh_ports() { rules_._refresh_ports(); }
    void _browse_file() { rules_._browse_file(); }
    void _on_erase_and_flash() { rules_._on_erase_and_flash(); }
    void _on_erase_only() { rules_._on_erase_only(); }
    void _poll_log_queue() { rules_._poll_log_queue(); }
    void _enable_buttons() { rules_._enable_buttons(); }

    QComboBox* port_combo = nullptr;
    QPushButton* flash_button = nullptr;
    QPushButton* erase_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QPlainTextEdit* log_text = nullptr;

protected:
    // The modal dialogs; tests replace them so that they answer without blocking.
    void show_error(const std::string& title, const std::string& text) override;
    bool ask_stop_job(const StopQuestion& question) override;
    std::optional<std::string> ask_firmware_path(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;

    void closeEvent(QCloseEvent* event) override;

private:
    void _build_widgets();

    FieldTexts read_fields() override;
    void set_field_text(TextField field, const std::string& text) override;
    void set_ports(const std::vector<std::string>& names, const std::string& selected) override;
    void set_actions_enabled(bool enabled) override;
    void clear_log() override;
    void append_log(const std::string& line) override;
    void set_progress(int maximum, int value, const std::string& label) override;
    void close_window() override { close(); }
    void start_timer(int milliseconds) override { poll_timer_.start(milliseconds); }
    void start_worker(std::function<void()> body) override;
    void join_worker() override;
    void post_job_ended() override;

    QLineEdit* file_edit_ = nullptr;
    QLineEdit* retry_edit_ = nullptr;
    QTimer poll_timer_;
    std::unique_ptr<QThread> worker_;  // the last job's, until the next starts
    WindowRules rules_;                // after worker_: its destructor joins that thread
};

}  // namespace tamrixisp
