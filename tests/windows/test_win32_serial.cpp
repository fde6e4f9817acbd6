// The Win32 backend's settings, read without a device: how a port is opened, the device
// control block the link runs on, and what the backend makes of a port whose driver holds
// other settings. A pseudo-terminal under Wine keeps no parity and shares freely, so only
// these values show a port opened 8N1 or shared with other programs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serial/port_list.hpp"
#include "serial/win32_serial.hpp"

namespace tamrixisp::testing {
namespace {

TEST(PortOpening, IsTheDeviceNamespaceForReadingAndWritingSharedWithNoOne) {
    const std::vector<std::pair<std::string, std::wstring>> cases{
        {"COM1", L"\\\\.\\COM1"},
        {"COM12", L"\\\\.\\COM12"},  // above COM9 only the device namespace opens it
        {"com5", L"\\\\.\\COM5"},
        {"\\\\.\\COM7", L"\\\\.\\COM7"},
    };
    for (const auto& [name, path] : cases) {
        const auto how = port_opening(name);
        EXPECT_EQ(how.path, path) << name;
        EXPECT_EQ(how.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE)) << name;
        EXPECT_EQ(how.share_mode, 0u) << name << ": shared with other programs";
        EXPECT_EQ(how.disposition, static_cast<DWORD>(OPEN_EXISTING)) << name;
        EXPECT_EQ(how.attributes, 0u) << name << ": overlapped, or with other attributes";
    }
}

DCB with_every_flag(DCB state, bool on) {
    const DWORD bit = on ? 1 : 0;
    state.fBinary = state.fParity = state.fOutxCtsFlow = state.fOutxDsrFlow = bit;
    state.fDsrSensitivity = state.fTXContinueOnXoff = state.fOutX = state.fInX = bit;
    state.fErrorChar = state.fNull = state.fAbortOnError = bit;
    return state;
}

struct OwnState {
    const char* name;
    DCB dcb;
};

// Ports as other programs or their drivers leave them.
std::vector<OwnState> own_states() {
    DCB blank{};
    DCB terminal = with_every_flag(blank, true);  // 9600 7O2, handshakes, XON/XOFF, replacements
    terminal.BaudRate = CBR_9600;
    terminal.ByteSize = 7;
    terminal.Parity = ODDPARITY;
    terminal.StopBits = TWOSTOPBITS;
    terminal.fDtrControl = DTR_CONTROL_HANDSHAKE;
    terminal.fRtsControl = RTS_CONTROL_HANDSHAKE;
    terminal.XonLim = 2048;
    terminal.XoffLim = 512;
    terminal.XonChar = 0x11;
    terminal.XoffChar = 0x13;
    terminal.ErrorChar = '?';
    terminal.EofChar = 0x1A;
    terminal.EvtChar = '\n';
    DCB plain = with_every_flag(blank, false);  // 115200 8N1, the lines dropped
    plain.BaudRate = CBR_115200;
    plain.ByteSize = 8;
    plain.Parity = NOPARITY;
    plain.fDtrControl = DTR_CONTROL_DISABLE;
    plain.fRtsControl = RTS_CONTROL_TOGGLE;
    DCB mark = plain;
    mark.Parity = MARKPARITY;
    mark.StopBits = ONE5STOPBITS;
    return {{"blank", blank}, {"terminal_9600_7O2_handshakes", terminal}, {"plain_115200_8N1", plain},
            {"mark_parity_1_5_stop_bits", mark}};
}

// 230400 8E1 with the parity checked, no flow control of either kind, no byte replaced or
// dropped, DTR and RTS raised and not handshaking; what the link does not decide stays the port's.
TEST(LinkState, Is230400EvenParityCheckedWithoutFlowControlAndWithTheLinesRaised) {
    for (const auto& own : own_states()) {
        SCOPED_TRACE(own.name);
        const DCB state = link_state(own.dcb);
        EXPECT_EQ(state.DCBlength, sizeof(DCB));
        EXPECT_EQ(state.BaudRate, 230400u);
        EXPECT_EQ(state.ByteSize, 8);
        EXPECT_EQ(state.Parity, EVENPARITY);
        EXPECT_EQ(state.fParity, 1u) << "parity not checked";
        EXPECT_EQ(state.StopBits, ONESTOPBIT);
        EXPECT_EQ(state.fBinary, 1u);
        EXPECT_EQ(state.fOutxCtsFlow, 0u) << "CTS flow control";
        EXPECT_EQ(state.fOutxDsrFlow, 0u) << "DSR flow control";
        EXPECT_EQ(state.fDsrSensitivity, 0u) << "bytes dropped while DSR is low";
        EXPECT_EQ(state.fOutX, 0u) << "XON/XOFF on output";
        EXPECT_EQ(state.fInX, 0u) << "XON/XOFF on input";
        EXPECT_EQ(state.fErrorChar, 0u) << "bytes with a parity error replaced";
        EXPECT_EQ(state.fNull, 0u) << "zero bytes dropped";
        EXPECT_EQ(state.fAbortOnError, 0u);
        EXPECT_EQ(state.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
        EXPECT_EQ(state.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
        EXPECT_EQ(state.XonLim, own.dcb.XonLim);
        EXPECT_EQ(state.XoffLim, own.dcb.XoffLim);
        EXPECT_EQ(state.XonChar, own.dcb.XonChar);
        EXPECT_EQ(state.EvtChar, own.dcb.EvtChar);
        EXPECT_EQ(unfit_state_reason(state), std::nullopt);
    }
}

// What the driver holds after the open decides: speed, data bits and stop bits, in the
// words the Linux backend uses; not parity, which a pseudo-terminal never keeps.
TEST(UnfitState, APortIsUnfitWhenItsDriverHoldsAnotherSpeedOrFrame) {
    const DCB ours = link_state(DCB{});
    const auto with = [&](auto change) {
        DCB held = ours;
        change(held);
        return held;
    };
    const std::string SPEED = ": its UART cannot make the link's speed";
    const std::string FRAME = ": its driver cannot make the link's frame";
    const std::vector<std::pair<DCB, std::optional<std::string>>> cases{
        {with([](DCB& s) { s.Parity = NOPARITY; }), std::nullopt},
        {with([](DCB& s) { s.fParity = FALSE; }), std::nullopt},
        {with([](DCB& s) { s.Parity = ODDPARITY; }), std::nullopt},
        {with([](DCB& s) { s.BaudRate = CBR_9600; }), "runs at 9600 baud, not 230400" + SPEED},
        {with([](DCB& s) { s.BaudRate = 230000; }), "runs at 230000 baud, not 230400" + SPEED},  // rounded
        {with([](DCB& s) { s.BaudRate = CBR_256000; }), "runs at 256000 baud, not 230400" + SPEED},
        {with([](DCB& s) { s.ByteSize = 7; }), "runs with 7 data bits, not 8" + FRAME},
        {with([](DCB& s) { s.StopBits = TWOSTOPBITS; }), "runs with 2 stop bits, not 1" + FRAME},
        {with([](DCB& s) { s.StopBits = ONE5STOPBITS; }), "runs with 1.5 stop bits, not 1" + FRAME},
    };
    for (const auto& [held, expected] : cases)
        EXPECT_EQ(unfit_state_reason(held), expected)
            << held.BaudRate << " " << int(held.ByteSize) << " parity " << int(held.Parity) << " stop "
            << int(held.StopBits);
}

// Windows refuses a second open of a port that is held unshared with one of these two.
TEST(PortFailureText, APortHeldByAnotherProgramIsBusy) {
    EXPECT_EQ(port_failure_text(ERROR_SHARING_VIOLATION), PORT_BUSY_REASON);
    EXPECT_EQ(port_failure_text(ERROR_ACCESS_DENIED), PORT_BUSY_REASON);
    const auto missing = port_failure_text(ERROR_FILE_NOT_FOUND);
    EXPECT_NE(missing, PORT_BUSY_REASON);
    ASSERT_FALSE(missing.empty());
    EXPECT_NE(missing.back(), '.') << missing;
    EXPECT_EQ(missing.find('\n'), std::string::npos) << missing;
}

}  // namespace
}  // namespace tamrixisp::testing
