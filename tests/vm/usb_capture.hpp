#pragma once
// QEMU's capture of an emulated USB device's traffic (`-device usb-serial,...,pcap=FILE`): a
// pcap file of Linux usbmon records, in the order the host controller handed them over.

#include <cstdint>
#include <string>
#include <vector>

namespace tamrixisp::testing {

// One transfer as the guest submitted it. Completions are left out: the requests and the
// bytes sent are what the guest's driver did, and their order is the capture's.
struct UsbSubmission {
    enum class Kind { Control, BulkOut } kind;
    // A control transfer's setup packet.
    std::uint8_t request_type = 0, request = 0;
    std::uint16_t value = 0, index = 0;
    // The bytes a bulk transfer sent.
    std::vector<std::uint8_t> data = {};
};

// The control and bulk-out submissions in the capture file, in order. Throws where the file
// is not such a capture.
std::vector<UsbSubmission> read_usb_capture(const std::string& path);

}  // namespace tamrixisp::testing
