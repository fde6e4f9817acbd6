// Qt's serial ports listed on one thread while a job's worker has a port open and talks to
// the chip on another, as the window's Refresh may do during a job: the list is whole every
// time and the job goes on unharmed. The system's device list is played by a stand-in
// (udev_stand_in.hpp), so Qt's own listing code runs without seeing this machine's ports.

#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootloader/clock.hpp"
#include "desktop/port_programmer.hpp"
#include "pty_sim.hpp"
#include "scoped_variable.hpp"
#include "serial/qt_serial.hpp"
#include "udev_stand_in.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;

TEST(PortListing, QtListsThePortsWhileAWorkerHasOneOpenAndInUse) {
    const ScopedVariable no_names("TAMRIXISP_PORTS", std::nullopt);  // the system's list, not the user's
    SimProcess sim;
    UdevStandIn udev({sim.path(), "/dev/ttyUSB7"});
    QtSerialPorts ports;

    // The worker holds the port open and talks to the chip until this many lists are taken.
    constexpr int LISTS = 20;
    std::atomic<bool> job_over = false;
    std::atomic<int> lists = 0;
    int exchanges = 0;
    std::string failure;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            const auto isp = PortProgrammer::connect(ports, system_clock(), sim.path());
            for (; exchanges == 0 || lists < LISTS; ++exchanges) isp->readinfo();  // Get and Get ID
            isp->close();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        job_over = true;
    }));
    worker->start();
    while (!job_over) {
        EXPECT_THAT(ports.list(), ElementsAre(sim.path(), "/dev/ttyUSB7"));
        ++lists;
    }
    worker->wait();
    EXPECT_EQ(failure, "");
    EXPECT_GE(exchanges, 1);
    EXPECT_GE(lists, LISTS);
    EXPECT_EQ(udev.scans(), lists) << "each list asked the system";
}

}  // namespace
}  // namespace tamrixisp::testing
