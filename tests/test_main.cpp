#include <QCoreApplication>

#include <gtest/gtest.h>

// Qt's serial port wants an application object on the thread that uses it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
