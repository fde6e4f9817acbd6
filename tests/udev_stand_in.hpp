#pragma once
// The system's list of serial devices, played for Qt's serial port. The test executable
// defines the udev functions that QSerialPortInfo calls (udev_stand_in.cpp); the
// executable's definitions come before libudev's, so Qt's own listing code runs and finds
// only the devices a test names, never this machine's ports (nor opens one to judge it).

#include <string>
#include <vector>

namespace tamrixisp::testing {

// One at a time. Devices are listed in the order given, each with a parent device whose
// driver is not one that Qt opens a device to judge.
class UdevStandIn {
public:
    explicit UdevStandIn(std::vector<std::string> devices);
    ~UdevStandIn();
    UdevStandIn(const UdevStandIn&) = delete;
    UdevStandIn& operator=(const UdevStandIn&) = delete;

    // How many times the devices were enumerated, from any thread.
    int scans() const;
};

}  // namespace tamrixisp::testing
