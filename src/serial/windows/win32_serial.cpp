#include "serial/win32_serial.hpp"

#include <windows.h>
#include <setupapi.h>
#include <devguid.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/wide_text.hpp"
#include "bootloader/constants.hpp"
#include "serial/held_line.hpp"
#include "serial/port_list.hpp"

namespace tamrixisp {
namespace {

constexpr DWORD READ_TIMEOUT_MS = static_cast<DWORD>(ST_READ_TIMEOUT * 1000);

// Sole owner of a Win32 handle, as UniqueFd is of a descriptor.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void reset() {
        if (*this) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// Windows' own text for an error, as one line without its full stop.
std::string system_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = size > 0 && text != nullptr ? std::wstring(text, size) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (std::iswspace(message.back()) || message.back() == L'.')) message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : utf8_from_wide(message);
}

// Errors by which a port that went away mid-run (an adapter pulled out, its driver gone)
// fails its calls.
bool is_device_gone(DWORD error) {
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY: return true;
    default: return false;
    }
}

// The port `name`, opened as port_opening has it. Throws Error with port_failure_text.
HANDLE open_port(const std::string& name) {
    const auto how = port_opening(name);
    const HANDLE port = ::CreateFileW(how.path.c_str(), how.access, how.share_mode, nullptr, how.disposition,
                                      how.attributes, nullptr);
    if (port == INVALID_HANDLE_VALUE) throw Error(port_failure_text(::GetLastError()));
    return port;
}

class Win32SerialLink final : public SerialLink {
public:
    explicit Win32SerialLink(const std::string& name) : port_(open_port(name)) {
        own_state_.DCBlength = sizeof own_state_;
        has_own_state_ = ::GetCommState(port_.get(), &own_state_) != 0;
        set_link_state();
        wait_for_all();
        if (lost_) fail_open();
        ::PurgeComm(port_.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    }

    ~Win32SerialLink() override { close(); }

    void write(std::span<const std::uint8_t> bytes) override {
        while (!lost_ && !bytes.empty()) {
            DWORD written = 0;
            if (!::WriteFile(port_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
                return lose();
            bytes = bytes.subspan(written);
        }
    }

    std::vector<std::uint8_t> read(std::size_t n) override {
        if (lost_) return {};
        wait_for_all();
        auto got = take(n);
        // A read that timed out may have met a line whose device has gone without failing:
        // Wine's read of a hung-up pseudo-terminal waits out the time-out and returns nothing,
        // where Windows fails the call. The line's status tells.
        COMSTAT status{};
        DWORD errors = 0;
        if (!lost_ && got.size() < n && !::ClearCommError(port_.get(), &errors, &status)) lose();
        return got;
    }

    std::vector<std::uint8_t> read_waiting(std::size_t n) override {
        if (lost_) return {};
        wait_for_none();
        return take(n);
    }

    void discard_input() override {
        if (!lost_ && !::PurgeComm(port_.get(), PURGE_RXCLEAR)) lose();
    }

    void set_line(ModemLine line, bool asserted) override {
        if (lost_) return;
        const bool dtr = line == ModemLine::Dtr;
        const DWORD function = dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
        if (::EscapeCommFunction(port_.get(), function)) {
            (dtr ? dtr_ : rts_) = asserted;
            return;
        }
        const DWORD error = ::GetLastError();
        if (is_device_gone(error)) {
            lost_ = DEVICE_DISCONNECTED;
            return;
        }
        throw Error(std::string("cannot set its ") + (dtr ? "DTR" : "RTS") + " line (" + system_text(error) + ")");
    }

    // The close below never changes the lines; what the driver does with them when the
    // handle goes is its own (most drop both), and Windows has no flag to ask otherwise.
    void keep_lines_at_close() override {}

    // The port gets its own settings back, but not its lines: a DCB sets DTR and RTS with the
    // rest, and they stay as the run left them, which decides whether a wired board's chip
    // runs its firmware. A lost port gets nothing back: its device is gone, or failing.
    void close() override {
        if (!port_) return;
        if (has_own_state_ && !lost_) {
            DCB back = own_state_;
            back.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            back.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            ::SetCommState(port_.get(), &back);
        }
        port_.reset();
    }

    std::optional<std::string> lost() const override { return lost_; }

    bool is_open() const override { return static_cast<bool>(port_); }

private:
    // A read returns once all its bytes are there, or after the link's time-out with what came.
    void wait_for_all() { set_timeouts({0, 0, READ_TIMEOUT_MS, 0, 0}); }
    // A read returns at once with what has arrived.
    void wait_for_none() { set_timeouts({MAXDWORD, 0, 0, 0, 0}); }

    std::vector<std::uint8_t> take(std::size_t n) {
        std::vector<std::uint8_t> got(n);
        DWORD count = 0;
        if (n > 0 && !::ReadFile(port_.get(), got.data(), static_cast<DWORD>(n), &count, nullptr)) lose();
        got.resize(count);
        return got;
    }

    void set_timeouts(COMMTIMEOUTS timeouts) {
        if (timeouts_ && timeouts_->ReadIntervalTimeout == timeouts.ReadIntervalTimeout) return;
        if (!::SetCommTimeouts(port_.get(), &timeouts)) return lose();
        timeouts_ = timeouts;
    }

    // A driver that cannot make the speed or the frame may take the request without an
    // error (some converters' drivers round the speed), so what it holds is read back.
    void set_link_state() {
        DCB state = link_state(own_state_);
        if (!::SetCommState(port_.get(), &state)) fail_open();
        DCB held{};
        held.DCBlength = sizeof held;
        if (!::GetCommState(port_.get(), &held)) fail_open();
        if (const auto unfit = unfit_state_reason(held)) {
            close();
            throw Error(*unfit);
        }
    }

    [[noreturn]] void fail_open() {
        const DWORD error = ::GetLastError();
        port_.reset();
        throw Error(port_failure_text(error));
    }

    // The one place that decides why a failed call lost the line, right after that call.
    void lose() { lost_ = lost_port_reason(::GetLastError()); }

    UniqueHandle port_;
    DCB own_state_{};  // the port as it was before we opened it
    bool has_own_state_ = false;
    std::optional<COMMTIMEOUTS> timeouts_;  // as last set
    std::optional<std::string> lost_;       // why the line is lost, once it is
    bool dtr_ = true, rts_ = true;          // the lines as the open and set_line left them
};

// The values of a registry key, each a port's name.
std::vector<std::string> string_values(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        wchar_t data[256];
        DWORD name_size = std::size(value_name), data_size = sizeof data, type = 0;
        const auto result = ::RegEnumValueW(key, index, value_name, &name_size, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &data_size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        names.push_back(utf8_from_wide(std::wstring(data, wcsnlen(data, data_size / sizeof(wchar_t)))));
    }
    return names;
}

// The serial devices that their drivers enter in HARDWARE\DEVICEMAP\SERIALCOMM (and Wine,
// for the ports it maps).
std::vector<std::string> serialcomm_ports() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    auto names = string_values(key);
    ::RegCloseKey(key);
    return names;
}

// The present devices of the ports class with their PortName, which real Windows has and
// Wine leaves empty.
std::vector<std::string> setupapi_ports() {
    std::vector<std::string> names;
    const HDEVINFO devices = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t data[256];
        DWORD size = sizeof data, type = 0;
        if (::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            names.push_back(utf8_from_wide(std::wstring(data, wcsnlen(data, size / sizeof(wchar_t)))));
        ::RegCloseKey(key);
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    return names;
}

// The number of COMn, or nothing for another name.
std::optional<unsigned long> com_number(const std::string& name) {
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return std::nullopt;
    if (name.find_first_not_of("0123456789", 3) != std::string::npos) return std::nullopt;
    return std::stoul(name.substr(3));
}

}  // namespace

std::string lost_port_reason(unsigned long error) {
    return is_device_gone(error) ? std::string(DEVICE_DISCONNECTED) : system_text(error);
}

PortOpening port_opening(const std::string& name) {
    return {wide_from_utf8("\\\\.\\" + listed_port_name(name)), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0};
}

DCB link_state(DCB own) {
    DCB state = own;
    state.DCBlength = sizeof state;
    state.BaudRate = ST_BAUD;
    state.ByteSize = 8;
    state.Parity = EVENPARITY;
    state.StopBits = ONESTOPBIT;
    state.fBinary = TRUE;
    state.fParity = TRUE;
    state.fOutxCtsFlow = FALSE;
    state.fOutxDsrFlow = FALSE;
    state.fDsrSensitivity = FALSE;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    state.fAbortOnError = FALSE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fRtsControl = RTS_CONTROL_ENABLE;
    return state;
}

std::optional<std::string> unfit_state_reason(const DCB& held) {
    const auto stop_bits = held.StopBits == ONESTOPBIT     ? StopBits::One
                           : held.StopBits == ONE5STOPBITS ? StopBits::OneAndAHalf
                                                           : StopBits::Two;
    return unfit_line_reason(HeldLine{static_cast<unsigned>(held.BaudRate), held.ByteSize, stop_bits});
}

std::string port_failure_text(unsigned long error) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return std::string(PORT_BUSY_REASON);
    return system_text(error);
}

std::vector<std::string> ordered_port_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const auto na = com_number(a), nb = com_number(b);
        if (na && nb) return *na < *nb;
        if (na || nb) return na.has_value();
        return a < b;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> Win32SerialPorts::list() {
    if (auto named = ports_from_environment()) return std::move(*named);
    auto names = serialcomm_ports();
    for (auto& name : setupapi_ports()) names.push_back(std::move(name));
    for (auto& name : names) name = listed_port_name(name);
    return ordered_port_names(std::move(names));
}

std::unique_ptr<SerialLink> Win32SerialPorts::open(const std::string& name) {
    return std::make_unique<Win32SerialLink>(name);
}

}  // namespace tamrixisp
