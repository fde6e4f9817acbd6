#include "window_runs.hpp"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/error.hpp"
#include "child.hpp"
#include "figures.hpp"
#include "gui/isp_gui.hpp"
#include "program_run.hpp"
#include "pty_sim.hpp"

namespace tamrixisp::bench {
namespace {

// A job longer than this has hung: the longest plan's run takes some 10 s.
constexpr int JOB_BOUND_MS = 120000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The moment the action buttons come back: the job's end as the window shows it, after the
// end-of-job drain has put its last line in the log. It ends `loop` once that event is over:
// QCoreApplication::quit would close the window from inside it, while the job still counts as
// running, and ask the stop question.
class ButtonsBack : public QObject {
public:
    ButtonsBack(QPushButton& button, QEventLoop& loop) : button_(button), loop_(loop) {
        button_.installEventFilter(this);
    }
    double at = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &button_ && event->type() == QEvent::EnabledChange && button_.isEnabled() && at == 0) {
            at = wall_seconds();
            QTimer::singleShot(0, &loop_, &QEventLoop::quit);
        }
        return false;
    }

private:
    QPushButton& button_;
    QEventLoop& loop_;
};

// The X server where one is named (the benchmark's sandbox has one), else Qt's own raster
// painter into memory; the environment's choice first.
std::string qt_platform() {
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen != nullptr && *chosen != '\0') return chosen;
    return std::getenv("DISPLAY") != nullptr ? "xcb" : "offscreen";
}

QString last_line(const ISPGui& window) {
    const auto lines = window.log_text->toPlainText().split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// The child's side of a window run: the window as the program builds it, with only `port`
// listed, the image in the firmware field, shown, and a mouse click on "Erase && Flash".
// Returns "pressed ended", a newline and the log's last line.
std::string window_in_child(const std::string& port, const FlashCase& c) {
    ::setenv("QT_QPA_PLATFORM", qt_platform().c_str(), 1);
    int argc = 1;
    char name[] = "tamrixisp_gui";
    char* argv[] = {name, nullptr};
    // The platform's notes (no runtime directory, no window manager) are not the figures'.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication app(argc, argv);
    testing::ListedPorts ports({port});
    ISPGui window(ports);
    window.set_file_var(QString::fromStdString(c.path));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) throw Error("the window never showed");
    QEventLoop loop;
    ButtonsBack back(*window.flash_button, loop);
    QTimer::singleShot(JOB_BOUND_MS, &loop, &QEventLoop::quit);
    const double pressed = wall_seconds();
    QTest::mouseClick(window.flash_button, Qt::LeftButton);
    loop.exec();
    std::ostringstream out;
    out.precision(17);
    out << pressed << " " << back.at << "\n" << last_line(window).toStdString();
    return out.str();
}

std::pair<double, double> qt_window_run(const std::string& port, const FlashCase& c) {
    Child child = fork_child([&] { return window_in_child(port, c); });
    const bool ok = reap(child.pid).succeeded;
    std::istringstream result(take_result(child));
    double pressed = 0, ended = 0;
    std::string last;
    result >> pressed >> ended >> std::ws;
    std::getline(result, last);
    if (!ok || ended == 0 || last != "DONE.") throw Error("the Qt window did not flash: " + result.str());
    return {pressed, ended};
}

// The shipped flasher's entry in a child, as the Linux table runs it: the job without the
// program's start.
std::pair<double, double> command_line_main_run(const std::string& port, const FlashCase& c) {
    Child child = fork_child([&] { return flash_in_child(port, c); });
    const bool ok = reap(child.pid).succeeded;
    std::istringstream result(take_result(child));
    int status = -1;
    double wall = 0, cpu = 0, start = 0;
    result >> status >> wall >> cpu >> start;
    if (!ok || status != 0) throw Error("_main(" + c.option + ") did not flash: " + result.str());
    return {start, start + wall};
}

// The whole program as a user starts it, its start-up and exit included.
std::pair<double, double> command_line_run(const std::string& port, const FlashCase& c) {
    testing::Program program(TAMRIXISP_CLI_PATH);
    const double started = wall_seconds();
    const auto r = program.run({c.option, c.path}, port, {});
    const double ended = wall_seconds();
    if (r.status != 0) throw Error("tamrixisp " + c.option + " did not flash: " + r.err);
    return {started, ended};
}

// When the chip took GO's address, on the machine's monotonic clock.
double go_seconds(const std::map<std::string, std::string>& report, const std::string& program) {
    if (report.at("gos") != "0x08000000") throw Error(program + " did not start the firmware");
    return std::stod(report.at("go_seconds"));
}

JobTimes time_job(const TimedRun& program, const FlashCase& c) {
    const auto sim = start_sim(c);
    const auto [pressed, ended] = program.run(sim->path(), c);
    const double go = go_seconds(sim->stop(), program.program);
    return {go - pressed, ended - pressed};
}

struct Medians {
    double to_go, to_go_min, to_go_max, to_end;
};

Medians medians(const std::vector<JobTimes>& times) {
    std::vector<double> go, end;
    for (const auto& t : times) {
        go.push_back(t.to_go);
        end.push_back(t.to_end);
    }
    return {median(go), *std::min_element(go.begin(), go.end()), *std::max_element(go.begin(), go.end()), median(end)};
}

}  // namespace

void compare_jobs(const std::string& title, const FlashCase& c, const std::vector<TimedRun>& programs,
                  std::size_t runs) {
    std::vector<std::vector<JobTimes>> times(programs.size());
    for (std::size_t run = 0; run < runs; ++run)
        for (std::size_t p = 0; p < programs.size(); ++p) times[p].push_back(time_job(programs[p], c));
    std::cout << title << ": " << c.image << ", " << runs << (runs == 1 ? " run" : " runs")
              << " each in turn, medians\n\n"
              << "| program | to GO s | to GO min - max s | to the job's end s | to GO / " << programs[0].program
              << " | to the end / " << programs[0].program << " |\n|---|---:|---:|---:|---:|---:|\n";
    const Medians first = medians(times[0]);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Medians m = medians(times[p]);
        std::cout << "| " << programs[p].program << " | " << format("%.3f", m.to_go) << " | "
                  << format("%.3f", m.to_go_min) << " - " << format("%.3f", m.to_go_max) << " | "
                  << format("%.3f", m.to_end) << " | " << format("%.4f", m.to_go / first.to_go) << " | "
                  << format("%.4f", m.to_end / first.to_end) << " |\n";
    }
    std::cout << "\n";
}

std::vector<TimedRun> linux_programs() {
    return {{"tamrixisp -f (_main)", command_line_main_run},
            {"tamrixisp -f (process)", command_line_run},
            {"tamrixisp_gui (Qt, " + qt_platform() + ")", qt_window_run}};
}

}  // namespace tamrixisp::bench
