// The Qt window on the offscreen platform, with an injected port list and the simulated chip:
// what only the Qt view can break (its widgets' texts and layout, its real timer, its
// QThread and queued call, its close event, Qt's serial port on the worker). The rules
// themselves are tested through a fake view (test_window_rules.cpp).

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/isp_gui.hpp"
#include "held_step.hpp"
#include "named_ports.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"
#include "window_rules/window_text.hpp"

// Failures show the text rather than its UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The window with its modal boxes answered by the test.
class TestWindow final : public ISPGui {
public:
    using ISPGui::ISPGui;
    bool stop_answer = false;  // "stop it and quit" when closed during a job
    int stop_questions = 0;
    int closes = 0;  // closes that went through, the window's own included

protected:
    void show_error(const std::string& title, const std::string& text) override {
        ADD_FAILURE() << "error box " << title << ": " << text;
    }
    bool ask_stop_job(const StopQuestion&) override {
        ++stop_questions;
        return stop_answer;
    }
    void closeEvent(QCloseEvent* event) override {
        ISPGui::closeEvent(event);
        if (event->isAccepted()) ++closes;
    }
};

QStringList log_lines(const ISPGui& window) {
    return window.log_text->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Waits until the buttons are back. The job's last line is shown by then: the call that the
// worker posts shows what the job left in the queue before it enables them.
void wait_for_job(const ISPGui& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.flash_button->isEnabled(); }, 20000));
    const auto lines = log_lines(window);
    ASSERT_FALSE(lines.isEmpty());
    ASSERT_TRUE(lines.last() == "DONE." || lines.last().startsWith("ERROR: ")) << lines.last().toStdString();
}

class Window : public ::testing::Test {
protected:
    Window() { ports.add_chip(SIM_PORT, chip); }

    QStringList run_job(TestWindow& window, QPushButton* button) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(window.flash_button->isEnabled());
        EXPECT_FALSE(window.erase_button->isEnabled());
        wait_for_job(window);
        return log_lines(window);
    }

    sim::VirtualClock clock;
    sim::Chip chip{{}};
    sim::SimPorts ports{clock};
    TempDir files;
};

TEST_F(Window, StartsWithTitleIconRetryFiveAndTheFirstPort) {
    TestWindow window(ports, clock);
    EXPECT_EQ(window.windowTitle(), "TAMRIX ISP Flasher");
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.retry_var(), "5");
    EXPECT_EQ(window.file_var(), "");
    EXPECT_EQ(window.port_var(), SIM_PORT);
    EXPECT_EQ(window.flash_button->text(), "Erase &&&& Flash");  // shown as "Erase && Flash"
    EXPECT_EQ(window.erase_button->text(), "Erase Only");
    EXPECT_EQ(window.progress_bar->maximum(), 100);
    EXPECT_EQ(window.progress_bar->value(), 0);
}

// The rules' one white-space rule takes off what QString::trimmed did, the rule of the
// firmware path before the rules had one: every code point Qt counts as a space, no other.
TEST(WhiteSpace, IsWhatQtTrims) {
    for (char32_t code = 1; code < 0x30000; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;  // no code point of its own in UTF-8
        const std::string utf8 = QStringView(QChar::fromUcs4(code)).toString().toStdString();
        const bool trimmed = trimmed_text(utf8 + "a" + utf8) == "a";
        EXPECT_EQ(trimmed, QChar::isSpace(code)) << std::hex << static_cast<unsigned>(code);
    }
}

TEST(PortList, RefreshKeepsReplacesOrClearsTheSelection) {
    NamedPorts named;
    named.names = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    TestWindow window(named);
    window.set_port_var("/dev/ttyUSB1");

    named.names = {"/dev/ttyACM0", "/dev/ttyUSB1"};
    window._refresh_ports();
    EXPECT_EQ(window.port_var(), "/dev/ttyUSB1");  // still listed: kept
    EXPECT_EQ(window.port_combo->count(), 2);

    named.names = {"/dev/ttyACM0", "/dev/ttyACM1"};
    window._refresh_ports();
    EXPECT_EQ(window.port_var(), "/dev/ttyACM0");  // gone: the first port listed

    named.names = {};
    window._refresh_ports();
    EXPECT_EQ(window.port_var(), "");
    EXPECT_EQ(window.port_combo->count(), 0);
}

TEST(LogQueue, PollingRunsByItselfEveryTenthOfASecond) {
    NamedPorts none;
    TestWindow window(none);
    window.rules().log_queue.put({"log", "from a worker"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !log_lines(window).isEmpty(); }, 2000));
    window.rules().log_queue.put({"log", "later"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return log_lines(window).size() == 2; }, 2000));
}

// How many lines of the area the log's line `number` takes once laid out.
int shown_lines(const QPlainTextEdit& log, int number) {
    const QTextBlock block = log.document()->findBlockByNumber(number);
    log.document()->documentLayout()->blockBoundingRect(block);  // lays the block out
    return block.layout()->lineCount();
}

// A shown window whose log the drain has filled with `lines`.
void show_with_log(TestWindow& window, const QStringList& lines) {
    window.show();
    // Qt caps a new window at two thirds of the screen, and the offscreen one is 800 by 600.
    window.resize(window.sizeHint());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const auto& line : lines) window.rules().log_queue.put({"log", line.toStdString()});
    window._poll_log_queue();
}

TEST(LogArea, LongLinesWrapAndSeventyCharactersFitOnOneLine) {
    NamedPorts none;
    TestWindow window(none);
    const QString long_path = "/home/user/" + QString(150, 'x') + "/firmware.hex";  // no blank to break at
    const QString long_words = QString("Permission denied ").repeated(10).trimmed();
    show_with_log(window, {QString(70, '0'), long_path, long_words});
    EXPECT_EQ(shown_lines(*window.log_text, 0), 1);
    EXPECT_GE(shown_lines(*window.log_text, 1), 3);
    EXPECT_GE(shown_lines(*window.log_text, 2), 3);
    EXPECT_EQ(window.log_text->horizontalScrollBar()->maximum(), 0);  // nothing hides to the right
    EXPECT_EQ(log_lines(window), (QStringList{QString(70, '0'), long_path, long_words}));
    const auto metrics = window.log_text->fontMetrics();
    EXPECT_GE(window.log_text->viewport()->height(), 20 * metrics.lineSpacing());
}

TEST(LogArea, ArrivingLineKeepsTheSelectionAndShowsTheEnd) {
    NamedPorts none;
    TestWindow window(none);
    QStringList lines;
    for (int i = 0; i < 60; ++i) lines << QString("line %1 ").arg(i).repeated(i % 3 == 0 ? 20 : 1).trimmed();
    show_with_log(window, lines);
    auto* bar = window.log_text->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);  // the user has scrolled to the top and selected a line there
    QTextCursor selection(window.log_text->document()->findBlockByNumber(1));
    selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    window.log_text->setTextCursor(selection);

    window.rules().log_queue.put({"log", "SUCCESS: Chip is erased."});
    window._poll_log_queue();
    EXPECT_EQ(window.log_text->textCursor().selectedText(), QString("line 1"));
    EXPECT_EQ(log_lines(window).last(), "SUCCESS: Chip is erased.");
    EXPECT_EQ(bar->value(), bar->maximum());
    QTextCursor end(window.log_text->document());
    end.movePosition(QTextCursor::End);
    EXPECT_TRUE(window.log_text->viewport()->rect().contains(window.log_text->cursorRect(end)));
}

TEST_F(Window, EraseAndFlashRunsTheWholeJob) {
    const auto data = pattern(600);
    TestWindow window(ports, clock);
    window.set_retry_var("0");
    window.set_file_var(QString::fromStdString(files.write("app.bin", data)));
    const auto lines = run_job(window, window.flash_button);
    EXPECT_EQ(lines, (QStringList{"Connecting to MCU via /dev/ttySIM0 ...",
                                  "SUCCESS: Connection established via /dev/ttySIM0.",
                                  "Getting chip info ...",
                                  "SUCCESS: Found TAMRIX with bootloader v3.1.",
                                  "Performing chip erase ...",
                                  "SUCCESS: Chip is erased.",
                                  "Flashing " + window.file_var() + " to TAMRIX ...",
                                  "Verifying ...",
                                  "SUCCESS: 600 bytes written and verified.",
                                  "DONE."}));
    EXPECT_EQ(window.progress_label->text(), "Verifying: 600 / 600 bytes (100%)");
    EXPECT_EQ(window.progress_bar->value(), 600);
    EXPECT_TRUE(window.erase_button->isEnabled());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.flash().begin()));
    EXPECT_THAT(chip.gos(), ElementsAre(ST_CODE_ADDR));
}

// The same over a pseudo-terminal with the real serial layer: the chip hears not one byte.
TEST(WindowOverTheLine, AMissingFileLeavesTheChipUnheard) {
    SimProcess sim;
    ListedPorts line({sim.path()});
    TestWindow window(line);
    TempDir files;
    const auto path = files.path("missing.bin");
    window.set_file_var(QString::fromStdString(path));
    QTest::mouseClick(window.flash_button, Qt::LeftButton);
    wait_for_job(window);
    EXPECT_EQ(log_lines(window), QStringList{QString::fromStdString("ERROR: Firmware file does not exist: " + path)});
    const auto report = sim.stop();
    EXPECT_EQ(report.at("host_bytes"), "0");
    EXPECT_EQ(report.at("gos"), "");
}

// The log of an Erase Only job that finds the chip still in session from an earlier job.
QStringList erase_in_session(const QString& port) {
    return {"Connecting to MCU via " + port + " ...",
            "SUCCESS: Connection established via " + port + ".",
            "INFO: " + port + ": a bootloader still in session from an earlier run.",
            "Getting chip info ...",
            "SUCCESS: Found TAMRIX with bootloader v3.1.",
            "Performing chip erase ...",
            "SUCCESS: Chip is erased.",
            "DONE."};
}

// A drain that came ten times later would leave the log a second behind the job.
TEST(LogQueue, EachDrainSchedulesTheNextATenthOfASecondAhead) {
    NamedPorts none;
    TestWindow window(none);
    EXPECT_TRUE(window.poll_timer().isSingleShot());
    EXPECT_TRUE(window.poll_timer().isActive());
    EXPECT_EQ(window.poll_timer().interval(), 100);
    window._poll_log_queue();
    EXPECT_TRUE(window.poll_timer().isActive());
    EXPECT_EQ(window.poll_timer().interval(), 100);
}

class ClosedDuringAJob : public Window {
protected:
    // Starts Erase && Flash of 3000 bytes and returns once the third block is being written.
    void start_held_job(TestWindow& window) {
        chip = sim::Chip({.on_step = held.hook()});
        window.set_retry_var("0");
        window.set_file_var(QString::fromStdString(files.write("app.bin", pattern(3000))));
        QTest::mouseClick(window.flash_button, Qt::LeftButton);
        held.wait_until_arrived();
    }

    HeldStep held{sim::Step::WriteData, 2};
};

TEST_F(ClosedDuringAJob, StoppingItEndsTheJobBetweenExchangesThenQuits) {
    {
        TestWindow window(ports, clock);
        window.stop_answer = true;
        start_held_job(window);
        EXPECT_FALSE(window.close()) << "closed before the job had ended";
        EXPECT_FALSE(window.close());  // waiting for the job, the window asks nothing more
        held.go_on();
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.closes == 1; }, 5000));
        EXPECT_EQ(window.stop_questions, 1);
        EXPECT_EQ(log_lines(window).last(), "ERROR: Stopped during the write: the chip is erased and holds only "
                                            "part of the firmware; it was not started");
    }  // the window has waited for its worker
    EXPECT_THAT(chip.gos(), IsEmpty());
    EXPECT_EQ(chip.count(sim::Step::WriteData), 3);  // the block under way, and no other
    EXPECT_TRUE(chip.between_frames());
}

// How an earlier job left tamrixisp_sim: stopped by the window's close at a write block, or
// ended by a block the chip refused.
struct LeftBy {
    const char* name;
    std::vector<std::string> sim_args;
    bool stopped;
};

void PrintTo(const LeftBy& c, std::ostream* os) { *os << c.name; }

class LeftInSession : public ::testing::TestWithParam<LeftBy> {};

// Over the real serial layer: the next window's job finds the chip with its one attempt.
TEST_P(LeftInSession, TheNextJobOverAPseudoTerminalFindsTheChipAndSaysSo) {
    const auto& c = GetParam();
    SimProcess sim(c.sim_args);
    ListedPorts ports({sim.path()});
    TempDir files;
    {
        TestWindow window(ports);
        window.set_retry_var("0");
        window.set_file_var(QString::fromStdString(files.write("app.bin", pattern(16 * 1024))));
        QTest::mouseClick(window.flash_button, Qt::LeftButton);
        if (c.stopped) {
            sim.wait_for("WriteData:5");
            window.stop_and_quit();
            EXPECT_TRUE(QTest::qWaitFor([&] { return window.closes == 1; }, 20000));
            EXPECT_EQ(log_lines(window).last(),
                      "ERROR: Stopped during the write: the chip is erased and holds only part of the firmware; it "
                      "was not started");
        } else {
            wait_for_job(window);
            EXPECT_EQ(log_lines(window).last(), "ERROR: Failed to write to address 0x08000100");
        }
    }
    TestWindow next(ports);
    next.set_retry_var("0");
    QTest::mouseClick(next.erase_button, Qt::LeftButton);
    wait_for_job(next);
    EXPECT_EQ(log_lines(next), erase_in_session(QString::fromStdString(sim.path())));
    EXPECT_EQ(sim.stop().at("gos"), "0x08000000");
}

INSTANTIATE_TEST_SUITE_P(Table, LeftInSession,
                         ::testing::Values(LeftBy{"stopped", {"--baud", "230400", "--notify", "WriteData:5"}, true},
                                           LeftBy{"refused_block", {"--fault", "WriteData:Nack:1"}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Window, ClosesAtOnceWithoutAJob) {
    TestWindow window(ports, clock);
    EXPECT_TRUE(window.close());
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(window.stop_questions, 0);
}

// The line going away under a job, over the real serial layer: the window logs the one line
// (the pseudo-terminal hung up as a converter pulled out hangs up, many times, since the system
// meets the loss in one of two racing ways), gives the buttons back, and after Refresh runs
// the next job on the device plugged in again under a new name.
TEST(LostLineInTheWindow, TheJobEndsWithTheLineAndAfterRefreshTheNextRunsOnTheNewPort) {
    TempDir files;
    ListedPorts ports({});
    TestWindow window(ports);
    window.set_retry_var("0");
    window.set_file_var(QString::fromStdString(files.write("app.bin", pattern(600))));
    for (int run = 0; run < 10; ++run) {
        SimProcess lost({"--locked", "--fault", "WriteData:Vanish:1"});
        ports.names = {lost.path()};
        window._refresh_ports();
        QTest::mouseClick(window.flash_button, Qt::LeftButton);
        wait_for_job(window);
        const auto lines = log_lines(window);
        EXPECT_EQ(lines.last().toStdString(), "ERROR: Lost " + lost.path() +
                                                  " during the write (the device was disconnected): the chip is erased "
                                                  "and holds only part of the firmware; it was not started");
        EXPECT_EQ(lines.filter("ERROR").size(), 1) << run;
        EXPECT_TRUE(window.erase_button->isEnabled());
    }
    SimProcess replugged;
    ports.names = {replugged.path()};
    window._refresh_ports();
    EXPECT_EQ(window.port_var().toStdString(), replugged.path());
    QTest::mouseClick(window.flash_button, Qt::LeftButton);
    wait_for_job(window);
    EXPECT_EQ(log_lines(window).last(), "DONE.");
    EXPECT_EQ(replugged.stop().at("gos"), "0x08000000");
}

// A converter pulled out while the window knocks ends the attempts at once, with the line.
TEST(LostLineInTheWindow, PulledOutDuringTheRetryLoopEndsItWithTheLine) {
    SimProcess lost({"--fault", "Sync:Silence:0", "--fault", "Sync:Vanish:1"});
    ListedPorts ports({lost.path()});
    TestWindow window(ports);
    window.set_retry_var("30");
    QTest::mouseClick(window.erase_button, Qt::LeftButton);
    wait_for_job(window);
    const auto lines = log_lines(window);
    EXPECT_EQ(lines.last().toStdString(), "ERROR: Lost " + lost.path() +
                                              " during the connection (the device was disconnected): the chip is "
                                              "unchanged");
    EXPECT_EQ(lines.filter("ERROR").size(), 1);
    EXPECT_EQ(lines.filter("INFO").size(), 0);
    EXPECT_TRUE(window.flash_button->isEnabled());
}

}  // namespace
}  // namespace tamrixisp::testing
