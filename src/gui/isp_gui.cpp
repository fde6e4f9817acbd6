/*
 * Passes what the user does to the rules object and carries out on the widgets what those rules
 * ask for in return. Clicks and the timer's timeout enter through slots that forward to rules_,
 * and the answers come back through the WindowView overrides further down. Those overrides use the
 * widget pointers unchecked, so the widgets are built before rules_.start(). A job's body runs on
 * the thread held in worker_, and word of its end comes back as a queued call. Text changes
 * between std::string and QString as UTF-8 on the way.
 */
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
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cmath>

#include "window_rules/resources.hpp"
#include "window_rules/window_text.hpp"

namespace tamrixisp {
namespace {

// A text area whose natural size is a number of characters and lines.
class CharSizedText final : public QPlainTextEdit {
public:
    CharSizedText(int columns, int lines) : columns_(columns), lines_(lines) {}
    QSize sizeHint() const override {
        // The run of digits as a whole: one digit's rounded advance times 70 can fall short
        // of it, and the seventieth character would wrap.
        const QFontMetricsF metrics(font());
        // Frame and margin occur on both sides, and the same sum serves the width and the height.
        const qreal frame = 2 * frameWidth() + 2 * document()->documentMargin();
        const qreal text_width = metrics.horizontalAdvance(QString(columns_, '0'));
        // Rounded up, since a fraction of a pixel lost here would wrap the last column. The scroll
        // bar's width comes on top because it takes its room from the text.
        return {static_cast<int>(std::ceil(text_width + frame)) + verticalScrollBar()->sizeHint().width(),
                static_cast<int>(std::ceil(metrics.lineSpacing() * lines_ + frame))};
    }

private:
    int columns_;
    int lines_;
};

// With digits 8 pixels wide, 5 columns give 5 * 8 + 12 = 52 pixels.
int char_width(const QWidget* widget, int columns) {
    return widget->fontMetrics().horizontalAdvance('0') * columns + 12;  // text plus the field's frame
}

// A widget with the same margin on its left and its right.
void add_with_margin(QHBoxLayout* row, QWidget* widget, int margin) {
    row->addSpacing(margin);
    row->addWidget(widget);
    row->addSpacing(margin);
}

// The frame owns the layout and the widgets in it, and has no parent itself until the caller puts
// it into another layout. Zero margins leave the distance between rows to the grid alone.
QFrame* row_frame(QLayout* layout) {
    auto* frame = new QFrame;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    frame->setLayout(layout);
    return frame;
}

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

// A button's caption as Qt takes it, which reads a single '&' as a mnemonic's mark.
QString caption(const char* text) { return qt_text(text).replace('&', "&&"); }

// "Firmware files (*.hex *.bin);;All files (*.*)"
QString qt_filters(const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const auto& filter : filters) {
        QStringList patterns;
        for (const auto& pattern : filter.patterns) patterns << qt_text(pattern);
        parts << qt_text(filter.name) + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

}  // namespace

// rules_ receives the window while the widget pointers are still null, so work on the view has to
// wait for the start() call at the end.
ISPGui::ISPGui(SerialPorts& ports, Clock& clock) : rules_(*this, ports, clock) {
    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(QIcon(qt_text(resource_path(ICON_FILE))));
    _build_widgets();
    // One timeout per start: the next drain comes only when the timer is started again, so slow
    // drains cannot pile up.
    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, &ISPGui::_poll_log_queue);
    rules_.start();
}

// An ignored event leaves the window open. close_window() passes through here too, since close()
// sends this same event, so the rules are asked then as well.
void ISPGui::closeEvent(QCloseEvent* event) {
    if (rules_._on_close())
        QMainWindow::closeEvent(event);
    else
        event->ignore();
}

void ISPGui::_build_widgets() {
    auto* grid = new QGridLayout;
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(8);  // 4 pixels below one row and 4 above the next

    auto* ports_row = new QHBoxLayout;
    ports_row->addWidget(new QLabel(PORT_CAPTION));
    port_combo = new QComboBox;
    port_combo->setEditable(false);
    // The width follows the 20 characters set below and not the longest port name, so refilling
    // the list does not shift the row.
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_combo->setMinimumContentsLength(20);
    add_with_margin(ports_row, port_combo, 6);
    auto* refresh = new QPushButton(caption(REFRESH_CAPTION));
    connect(refresh, &QPushButton::clicked, this, &ISPGui::_refresh_ports);
    ports_row->addWidget(refresh);
    ports_row->addSpacing(16);
    ports_row->addWidget(new QLabel(RETRY_CAPTION));
    retry_edit_ = new QLineEdit;
    retry_edit_->setFixedWidth(char_width(retry_edit_, 5));
    add_with_margin(ports_row, retry_edit_, 6);
    ports_row->addStretch(1);
    grid->addWidget(row_frame(ports_row), 0, 0);

    auto* file_row = new QHBoxLayout;
    file_row->addWidget(new QLabel(FIRMWARE_CAPTION));
    file_edit_ = new QLineEdit;
    file_edit_->setFixedWidth(char_width(file_edit_, 45));
    add_with_margin(file_row, file_edit_, 6);
    auto* browse = new QPushButton(caption(BROWSE_CAPTION));
    connect(browse, &QPushButton::clicked, this, &ISPGui::_browse_file);
    file_row->addWidget(browse);
    file_row->addStretch(1);
    grid->addWidget(row_frame(file_row), 1, 0);

    auto* buttons_row = new QHBoxLayout;
    flash_button = new QPushButton(caption(FLASH_CAPTION));
    erase_button = new QPushButton(caption(ERASE_CAPTION));
    connect(flash_button, &QPushButton::clicked, this, &ISPGui::_on_erase_and_flash);
    connect(erase_button, &QPushButton::clicked, this, &ISPGui::_on_erase_only);
    // Equal stretch factors let both buttons take the same share of extra width.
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
    // A bar that came and went would change the width for text and wrap the lines anew.
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long paths and the platform's error texts wrap at the area's edge, inside words too.
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    grid->addWidget(log_text, 4, 0);
    grid->setColumnStretch(0, 1);
    // Extra height goes to the log; the rows above keep theirs.
    grid->setRowStretch(4, 1);

    auto* central = new QWidget;
    central->setLayout(grid);
    // The window now owns the whole tree, which keeps the raw widget pointers valid as long as it
    // lives.
    setCentralWidget(central);
}

QString ISPGui::port_var() const { return port_combo->currentText(); }
QString ISPGui::file_var() const { return file_edit_->text(); }
QString ISPGui::retry_var() const { return retry_edit_->text(); }
// A text not in the list gives index -1, which clears the selection, and port_var() then returns
// an empty string.
void ISPGui::set_port_var(const QString& text) { port_combo->setCurrentIndex(port_combo->findText(text)); }
void ISPGui::set_file_var(const QString& text) { file_edit_->setText(text); }
void ISPGui::set_retry_var(const QString& text) { retry_edit_->setText(text); }

FieldTexts ISPGui::read_fields() {
    // The order is port, retry, firmware; all three are strings, so the compiler would not notice
    // a swap.
    return {port_var().toStdString(), retry_var().toStdString(), file_var().toStdString()};
}

void ISPGui::set_field_text(TextField field, const std::string& text) {
    (field == TextField::Retry ? retry_edit_ : file_edit_)->setText(qt_text(text));
}

void ISPGui::set_ports(const std::vector<std::string>& names, const std::string& selected) {
    port_combo->clear();
    for (const auto& name : names) port_combo->addItem(qt_text(name));
    // Adding to an empty list selects its first entry, so the wanted one is set last. With COM3
    // and COM5 listed, "COM5" selects index 1 and "COM7" leaves nothing selected.
    set_port_var(qt_text(selected));
}

void ISPGui::set_actions_enabled(bool enabled) {
    flash_button->setEnabled(enabled);
    erase_button->setEnabled(enabled);
}

void ISPGui::clear_log() {
    log_text->setReadOnly(false);
    log_text->clear();
    log_text->setReadOnly(true);
}

void ISPGui::append_log(const std::string& line) {
    log_text->setReadOnly(false);
    // A cursor of its own, not the area's: moving that one would drop the user's selection.
    QTextCursor end(log_text->document());
    end.movePosition(QTextCursor::End);
    end.insertText(qt_text(line) + "\n");
    // The maximum is read after the insertion, so that it counts the new line; the view jumps to
    // the end even if the user had scrolled up.
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
    log_text->setReadOnly(true);
}

void ISPGui::set_progress(int maximum, int value, const std::string& label) {
    // The maximum goes first because the bar ignores a value outside its range: 256 of 600 would
    // be dropped while the maximum was still 100. A maximum of 0 shows a busy bar.
    progress_bar->setMaximum(maximum);
    progress_bar->setValue(value);
    progress_label->setText(qt_text(label));
}

void ISPGui::show_error(const std::string& title, const std::string& text) {
    // Blocks the caller but not the event loop: timeouts and queued calls are still delivered
    // while the box is open.
    QMessageBox::critical(this, qt_text(title), qt_text(text));
}

bool ISPGui::ask_stop_job(const StopQuestion& question) {
    QMessageBox box(QMessageBox::Question, qt_text(question.title), qt_text(question.text), QMessageBox::NoButton,
                    this);
    auto* keep = box.addButton(qt_text(question.keep), QMessageBox::RejectRole);
    const auto* stop = box.addButton(qt_text(question.stop), QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    // Enter, Escape and closing the box all mean keep, so stopping takes a deliberate choice of
    // the other button.
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == stop;
}

std::optional<std::string> ISPGui::ask_firmware_path(const std::string& title, const std::vector<FileFilter>& filters) {
    const QString path = QFileDialog::getOpenFileName(this, qt_text(title), {}, qt_filters(filters));
    // A cancelled dialog returns an empty path, which becomes nullopt.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

// Replacing worker_ destroys the last job's QThread, so that job has to be over by then. The body
// runs outside the window's thread and must not touch widgets.
void ISPGui::start_worker(std::function<void()> body) {
    // A QThread, not a bare std::thread: Qt's serial port needs a thread it knows.
    worker_.reset(QThread::create(std::move(body)));
    worker_->start();
}

// Does nothing before the first job and returns at once for a finished one, so repeated calls do
// no harm. Called from the window's thread, it holds up the event loop until the body returns.
void ISPGui::join_worker() {
    if (worker_) worker_->wait();
}

// Queued, so the worker may call it: _enable_buttons runs later, in the window's own thread, and
// is dropped if the window is gone by then.
void ISPGui::post_job_ended() { QMetaObject::invokeMethod(this, &ISPGui::_enable_buttons, Qt::QueuedConnection); }

}  // namespace tamrixisp
