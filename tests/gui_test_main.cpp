#include <QApplication>

#include <gtest/gtest.h>

#include "requested_locale.hpp"

// Window tests run without a display unless the caller chose a platform.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const tamrixisp::testing::RequestedLocale locale(argc, argv);
    QApplication app(argc, argv);
    if (!locale.in_force()) return 1;
    return RUN_ALL_TESTS();
}
