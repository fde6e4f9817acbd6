#include <QCoreApplication>

#include <gtest/gtest.h>

#include "base/utf8_locale.hpp"
#include "requested_locale.hpp"

// Qt's serial port wants an application object on the thread that uses it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const tamrixisp::testing::RequestedLocale locale(argc, argv);
    tamrixisp::choose_utf8_character_type();
    QCoreApplication app(argc, argv);
    if (!locale.in_force()) return 1;
    return RUN_ALL_TESTS();
}
