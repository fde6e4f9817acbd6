#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "base/utf8_locale.hpp"
#include "requested_locale.hpp"

// Window tests run without a display unless the caller chose a platform.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const tamrixisp::testing::RequestedLocale locale(argc, argv);
    tamrixisp::choose_utf8_character_type();
    QApplication app(argc, argv);
    // Qt's pool threads hand over through futexes the thread sanitizer cannot see; with
    // two or more of them, their start races on names that no suppression can reach (see
    // tests/tsan.supp). One is enough for what a window test paints.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    if (!locale.in_force()) return 1;
    return RUN_ALL_TESTS();
}
