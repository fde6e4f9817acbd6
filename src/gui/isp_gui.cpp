#include "gui/isp_gui.hpp"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/stop_signals.hpp"
#include "bootloader/steps.hpp"
#include "desktop/jobs.hpp"
#include "gui/resources.hpp"
#include "gui/window_text.hpp"

namespace tamrixisp {
namespace {

constexpr int POLL_INTERVAL_MS = 100;

constexpr const char* STOP_QUESTION =
    "A job is running. Stopped now, it ends after the exchange with the chip under way, and the chip is "
    "not started: a chip already erased holds no complete firmware until a job flashes it again.";

// A text area whose natural size is a number of characters and lines.
class CharSizedText final : public QPlainTextEdit {
public:
    CharSizedText(int columns, int lines) : columns_(columns), lines_(lines) {}
    QSize sizeHint() const override {
        // The run of digits as a whole: one digit's rounded advance times 70 can fall short
        // of it, and the seventieth character would wrap.
        const QFontMetricsF metrics(font());
        const qreal frame = 2 * frameWidth() + 2 * document()->documentMargin();
        const qreal text_width = metrics.horizontalAdvance(QString(columns_, '0'));
        return {static_cast<int>(std::ceil(text_width + frame)) + verticalScrollBar()->sizeHint().width(),
                static_cast<int>(std::ceil(metrics.lineSpacing() * lines_ + frame))};
    }

private:
    int columns_;
    int lines_;
};

int char_width(const QWidget* widget, int columns) {
    return widget->fontMetrics().horizontalAdvance('0') * columns + 12;  // text plus the field's frame
}

// A widget with the same margin on its left and its right.
void add_with_margin(QHBoxLayout* row, QWidget* widget, int margin) {
    row->addSpacing(margin);
    row->addWidget(widget);
    row->addSpacing(margin);
}

QFrame* row_frame(QLayout* layout) {
    auto* frame = new QFrame;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    frame->setLayout(layout);
    return frame;
}

// The job's error is the one to show; a port that will not close adds nothing to it.
void close_quietly(Programmer& isp) {
    try {
        isp.close();
    } catch (const std::exception&) {
    }
}

}  // namespace

ISPGui::ISPGui(SerialPorts& ports, Clock& clock) : ports_(ports), clock_(clock) {
    setWindowTitle("TAMRIX ISP Flasher");
    setWindowIcon(QIcon(QString::fromStdString(resource_path("./favicon.ico"))));
    _build_widgets();
    set_retry_var("5");
    _refresh_ports();
    poll_timer_.setSingleShot(true);
    poll_timer_.setInterval(POLL_INTERVAL_MS);
    connect(&poll_timer_, &QTimer::timeout, this, &ISPGui::_poll_log_queue);
    poll_timer_.start();
}

ISPGui::~ISPGui() {
    request_stop();
    if (worker_) worker_->wait();
}

void ISPGui::stop_and_quit() {
    if (!job_running_) {
        close();
        return;
    }
    request_stop();
    quit_when_job_ends_ = true;
}

void ISPGui::closeEvent(QCloseEvent* event) {
    if (!job_running_) return QMainWindow::closeEvent(event);
    event->ignore();
    if (!quit_when_job_ends_ && _ask_stop_job()) stop_and_quit();
}

bool ISPGui::_ask_stop_job() {
    QMessageBox box(QMessageBox::Question, "Stop the job?", STOP_QUESTION, QMessageBox::NoButton, this);
    auto* keep = box.addButton("Keep the job running", QMessageBox::RejectRole);
    const auto* stop = box.addButton("Stop it and quit", QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == stop;
}

// Runs once the worker's thread has finished, after the job's posted _enable_buttons.
void ISPGui::_close_if_quitting() {
    if (quit_when_job_ends_) close();
}

void ISPGui::_build_widgets() {
    auto* grid = new QGridLayout;
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(8);  // 4 pixels below one row and 4 above the next

    auto* ports_row = new QHBoxLayout;
    ports_row->addWidget(new QLabel("COM Port:"));
    port_combo = new QComboBox;
    port_combo->setEditable(false);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_combo->setMinimumContentsLength(20);
    add_with_margin(ports_row, port_combo, 6);
    auto* refresh = new QPushButton("Refresh");
    connect(refresh, &QPushButton::clicked, this, &ISPGui::_refresh_ports);
    ports_row->addWidget(refresh);
    ports_row->addSpacing(16);
    ports_row->addWidget(new QLabel("Retry for (s):"));
    retry_edit_ = new QLineEdit;
    retry_edit_->setFixedWidth(char_width(retry_edit_, 5));
    add_with_margin(ports_row, retry_edit_, 6);
    ports_row->addStretch(1);
    grid->addWidget(row_frame(ports_row), 0, 0);

    auto* file_row = new QHBoxLayout;
    file_row->addWidget(new QLabel("Firmware:"));
    file_edit_ = new QLineEdit;
    file_edit_->setFixedWidth(char_width(file_edit_, 45));
    add_with_margin(file_row, file_edit_, 6);
    auto* browse = new QPushButton("Browse...");
    connect(browse, &QPushButton::clicked, this, &ISPGui::_browse_file);
    file_row->addWidget(browse);
    file_row->addStretch(1);
    grid->addWidget(row_frame(file_row), 1, 0);

    auto* buttons_row = new QHBoxLayout;
    flash_button = new QPushButton("Erase &&&& Flash");  // Qt shows "&&" as one '&'
    erase_button = new QPushButton("Erase Only");
    connect(flash_button, &QPushButton::clicked, this, &ISPGui::_on_erase_and_flash);
    connect(erase_button, &QPushButton::clicked, this, &ISPGui::_on_erase_only);
    buttons_row->addWidget(flash_button, 1);
    buttons_row->addSpacing(8);
    buttons_row->addWidget(erase_button, 1);
    grid->addWidget(row_frame(buttons_row), 2, 0);

    auto* progress_rows = new QVBoxLayout;
    progress_bar = new QProgressBar;
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);  // the label below says it in words
    progress_label = new QLabel;
    progress_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    progress_rows->addWidget(progress_bar);
    progress_rows->addWidget(progress_label);
    grid->addWidget(row_frame(progress_rows), 3, 0);

    log_text = new CharSizedText(70, 20);
    log_text->setReadOnly(true);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long paths and the platform's error texts wrap at the area's edge, inside words too.
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    grid->addWidget(log_text, 4, 0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(4, 1);

    auto* central = new QWidget;
    central->setLayout(grid);
    setCentralWidget(central);
}

QString ISPGui::port_var() const { return port_combo->currentText(); }
QString ISPGui::file_var() const { return file_edit_->text(); }
QString ISPGui::retry_var() const { return retry_edit_->text(); }
void ISPGui::set_port_var(const QString& text) { port_combo->setCurrentIndex(port_combo->findText(text)); }
void ISPGui::set_file_var(const QString& text) { file_edit_->setText(text); }
void ISPGui::set_retry_var(const QString& text) { retry_edit_->setText(text); }

void ISPGui::_refresh_ports() {
    const QString selected = port_var();
    QStringList names;
    for (const auto& name : ports_.list()) names << QString::fromStdString(name);
    port_combo->clear();
    port_combo->addItems(names);
    if (names.isEmpty())
        set_port_var({});
    else
        port_combo->setCurrentIndex(std::max(0, static_cast<int>(names.indexOf(selected))));
}

void ISPGui::_browse_file() {
    if (const auto path = _ask_firmware_path()) set_file_var(*path);
}

std::optional<QString> ISPGui::_ask_firmware_path() {
    const QString path = QFileDialog::getOpenFileName(this, "Select firmware file", {},
                                                      "Firmware files (*.hex *.bin);;All files (*.*)");
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void ISPGui::_show_error(const QString& title, const QString& text) { QMessageBox::critical(this, title, text); }

std::optional<std::pair<std::string, double>> ISPGui::_get_port_and_retry() {
    if (port_var().isEmpty()) {
        _show_error("Error", "Please select a COM port.");
        return std::nullopt;
    }
    const auto seconds = parse_seconds(retry_var().toStdString());
    if (!seconds || *seconds < 0) {
        _show_error("Error", "\"Retry for (s)\" must be a number >= 0.");
        return std::nullopt;
    }
    return std::pair{port_var().toStdString(), *seconds};
}

std::optional<BootWiring> ISPGui::_get_wiring() {
    try {
        return boot_wiring_from_environment();
    } catch (const std::exception& error) {
        _show_error("Error", QString::fromStdString(error.what()));
        return std::nullopt;
    }
}

void ISPGui::_on_erase_and_flash() {
    const auto checked = _get_port_and_retry();
    if (!checked) return;
    const std::string path = file_var().trimmed().toStdString();
    if (path.empty()) {
        _show_error("Error", "Select a firmware file to flash.");
        return;
    }
    const auto wiring = _get_wiring();
    if (!wiring) return;
    const auto [port, seconds] = *checked;
    _start_action([this, port, path, seconds, wiring = *wiring] { _worker_flash(port, path, seconds, wiring); });
}

void ISPGui::_on_erase_only() {
    const auto checked = _get_port_and_retry();
    if (!checked) return;
    const auto wiring = _get_wiring();
    if (!wiring) return;
    const auto [port, seconds] = *checked;
    _start_action([this, port, seconds, wiring = *wiring] { _worker_erase(port, seconds, wiring); });
}

void ISPGui::_start_action(std::function<void()> target) {
    flash_button->setEnabled(false);
    erase_button->setEnabled(false);
    job_running_ = true;
    log_text->setReadOnly(false);
    log_text->clear();
    log_text->setReadOnly(true);
    progress_bar->setValue(0);
    progress_label->clear();
    // The last job has posted its end; its thread may still be returning.
    if (worker_) worker_->wait();
    withdraw_stop_request();
    // A QThread, not a bare std::thread: Qt's serial port needs a thread it knows.
    worker_.reset(QThread::create(std::move(target)));
    connect(worker_.get(), &QThread::finished, this, &ISPGui::_close_if_quitting);
    worker_->start();
}

void ISPGui::_enable_buttons() {
    flash_button->setEnabled(true);
    erase_button->setEnabled(true);
    job_running_ = false;
}

void ISPGui::_worker_flash(const std::string& port, const std::string& filepath, double retry_timeout,
                           const BootWiring& wiring) {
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

void ISPGui::_worker_erase(const std::string& port, double retry_timeout, const BootWiring& wiring) {
    _run_worker(port, retry_timeout, wiring, [this] {
        return Job([this](PortProgrammer& isp) { run_erase_only(isp, [this](const std::string& msg) { _log(msg); }); });
    });
}

void ISPGui::_run_worker(const std::string& port, double retry_timeout, const BootWiring& wiring,
                         const PrepareJob& prepare) {
    {
        std::unique_ptr<PortProgrammer> isp;
        std::vector<SkippedPort> skipped;  // the chosen port, when no chip answered on it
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
    QMetaObject::invokeMethod(this, &ISPGui::_enable_buttons, Qt::QueuedConnection);
}

std::unique_ptr<PortProgrammer> ISPGui::_connect(const std::string& port, double retry_timeout,
                                                 const BootWiring& wiring, std::vector<SkippedPort>& skipped) {
    _log("Connecting to MCU via " + port + " ...");
    if (retry_timeout > 0)
        _log("Waiting up to " + general_number(retry_timeout) + "s for MCU to enter boot mode ...");
    auto isp = PortProgrammer::connect(ports_, clock_, port,
                                       {.wiring = wiring,
                                        .stop = &stop_flag(),
                                        .retry_timeout = retry_timeout,
                                        .skipped = &skipped});
    say_connected(*isp, [this](const std::string& msg) { _log(msg); });
    return isp;
}

void ISPGui::_log(const std::string& msg) { log_queue.put({"log", msg}); }

void ISPGui::_report_progress(const std::string& phase, std::uint64_t current, std::uint64_t total) {
    log_queue.put({"progress", phase, current, total});
}

void ISPGui::_poll_log_queue() {
    while (const auto item = log_queue.take()) {
        try {
            _show(*item);
        } catch (const std::exception&) {
            // one item that cannot be shown must not stop the log
        }
    }
    poll_timer_.start();
}

void ISPGui::_show(const QueueItem& item) {
    if (item.tag == "log")
        _append_log(QString::fromStdString(item.text));
    else if (item.tag == "progress")
        _show_progress(item);
}

void ISPGui::_append_log(const QString& line) {
    log_text->setReadOnly(false);
    // A cursor of its own, not the area's: moving that one would drop the user's selection.
    QTextCursor end(log_text->document());
    end.movePosition(QTextCursor::End);
    end.insertText(line + "\n");
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
    log_text->setReadOnly(true);
}

void ISPGui::_show_progress(const QueueItem& item) {
    // The bar counts in int: scale images beyond 2 GiB down so that both numbers fit.
    const std::uint64_t maximum = std::max<std::uint64_t>(item.total, 1);
    const std::uint64_t scale = maximum / INT_MAX + 1;
    progress_bar->setMaximum(static_cast<int>(maximum / scale));
    progress_bar->setValue(static_cast<int>(std::min(item.done, maximum) / scale));
    progress_label->setText(QString::fromStdString(progress_text(item.text, item.done, item.total)));
}

}  // namespace tamrixisp
