// The desktop window as a real program on a display (Xvfb in the tests): flashes an image
// into tamrixisp_sim through the window, prints the log's last line and, if asked, saves a
// screenshot. Exit status 0 only when the log ends with "DONE.".
//
//   gui_flash_run [SCREENSHOT [FIRMWARE]]    # FIRMWARE: a file of the user's, as typed
//                                            # in the window; default: an image of its own

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <iostream>

#include "base/utf8_locale.hpp"
#include "gui/isp_gui.hpp"
#include "pty_sim.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"

using namespace tamrixisp;
using namespace tamrixisp::testing;

namespace {

QString last_line(const ISPGui& window) {
    const auto lines = window.log_text->toPlainText().split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

}  // namespace

int main(int argc, char** argv) {
    choose_utf8_character_type();
    QApplication app(argc, argv);
    const QString screenshot = argc > 1 ? QString(argv[1]) : QString();

    SimProcess sim;
    TempDir files;
    const auto firmware =
        argc > 2 ? std::string(argv[2]) : files.write("blinky.hex", hex_text({{ST_FLASH_ADDR, pattern(3000)}}));
    ListedPorts ports({sim.path()});
    ISPGui window(ports);
    window.set_file_var(QString::fromStdString(firmware));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::cerr << "the window never showed\n";
        return 1;
    }

    QTest::mouseClick(window.flash_button, Qt::LeftButton);
    const bool ended = QTest::qWaitFor(
        [&] {
            const auto last = last_line(window);
            return window.flash_button->isEnabled() && (last == "DONE." || last.startsWith("ERROR"));
        },
        30000);
    if (!ended) std::cerr << "the job did not end\n";
    QTest::qWait(150);  // one more drain of the queue, so nothing is left unshown
    if (!screenshot.isEmpty()) window.grab().save(screenshot);
    std::cout << last_line(window).toStdString() << std::endl;

    return last_line(window) == "DONE." ? 0 : 1;
}
