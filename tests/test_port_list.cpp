// TAMRIXISP_PORTS: how its text becomes a port list, and that the serial layer lists those
// ports instead of the machine's own when it is set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/port_list.hpp"
#include "scoped_variable.hpp"
#include "serial/qt_serial.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::ElementsAre;

struct ListCase {
    const char* text;
    char separator;
    std::vector<std::string> ports;
};

TEST(PortList, SplitsAtTheSeparatorInOrderSkippingEmptyItems) {
    const std::vector<ListCase> cases{
        {"/dev/ttyUSB0", ':', {"/dev/ttyUSB0"}},
        {"/dev/ttyUSB1:/dev/ttyUSB0", ':', {"/dev/ttyUSB1", "/dev/ttyUSB0"}},
        {"::/dev/pts/3::/dev/pts/4:", ':', {"/dev/pts/3", "/dev/pts/4"}},
        {":", ':', {}},
        {"", ':', {}},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", ':', {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"}},
        {"my port;/dev/x", ':', {"my port;/dev/x"}},
        {"COM3;;COM10;", ';', {"COM3", "COM10"}},
        {"\\\\.\\COM12", ';', {"\\\\.\\COM12"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_port_list(c.text, c.separator), c.ports) << c.text;
}

// TAMRIXISP_PORTS for one test.
struct PortsVariable : ScopedVariable {
    explicit PortsVariable(const char* value) : ScopedVariable("TAMRIXISP_PORTS", value) {}
};

TEST(PortList, TheSerialLayerListsTheNamedPortsWhenTheVariableIsSet) {
    QtSerialPorts ports;
    {
        PortsVariable named("/dev/tamrixisp-none:/tmp/link-to-a-pty");
        EXPECT_THAT(ports.list(), ElementsAre("/dev/tamrixisp-none", "/tmp/link-to-a-pty"));
    }
    PortsVariable nothing(":");  // set and not empty, naming no port: none is probed
    EXPECT_TRUE(ports.list().empty());
}

}  // namespace
}  // namespace tamrixisp::testing
