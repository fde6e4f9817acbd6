#include "usb_capture.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamrixisp::testing {
namespace {

constexpr std::uint32_t PCAP_MAGIC = 0xa1b2c3d4;  // microsecond timestamps, this machine's byte order
constexpr std::uint32_t LINKTYPE_USB_LINUX_MMAPPED = 220;
constexpr std::size_t FILE_HEADER = 24, RECORD_HEADER = 16, USBMON_HEADER = 64;
constexpr char SUBMISSION = 'S';
constexpr std::uint8_t CONTROL = 2, BULK = 3, ENDPOINT_IN = 0x80;
constexpr char SETUP_PRESENT = 0;  // usbmon's flag_setup: 0 where the setup packet is valid

template <typename T>
T field(const std::string& bytes, std::size_t at) {
    if (at + sizeof(T) > bytes.size()) throw std::runtime_error("the USB capture ends inside a record");
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// One usbmon record (its 64-byte header, then the data captured), if it is a submission the
// caller keeps.
void add_submission(const std::string& record, std::vector<UsbSubmission>& submissions) {
    const auto type = field<char>(record, 8);
    const auto transfer = field<std::uint8_t>(record, 9), endpoint = field<std::uint8_t>(record, 10);
    if (type != SUBMISSION) return;
    if (transfer == CONTROL && field<char>(record, 14) == SETUP_PRESENT) {
        UsbSubmission control{UsbSubmission::Kind::Control};
        control.request_type = field<std::uint8_t>(record, 40);
        control.request = field<std::uint8_t>(record, 41);
        control.value = field<std::uint16_t>(record, 42);
        control.index = field<std::uint16_t>(record, 44);
        submissions.push_back(control);
    } else if (transfer == BULK && (endpoint & ENDPOINT_IN) == 0) {
        // The data follow the header to the record's end (QEMU counts the header in len_cap).
        if (record.size() < USBMON_HEADER) throw std::runtime_error("a record of the USB capture has no header");
        UsbSubmission bulk{UsbSubmission::Kind::BulkOut};
        bulk.data.assign(record.begin() + USBMON_HEADER, record.end());
        submissions.push_back(bulk);
    }
}

}  // namespace

std::vector<UsbSubmission> read_usb_capture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < FILE_HEADER || field<std::uint32_t>(bytes, 0) != PCAP_MAGIC ||
        field<std::uint32_t>(bytes, 20) != LINKTYPE_USB_LINUX_MMAPPED)
        throw std::runtime_error(path + " is not a capture of usbmon records");
    std::vector<UsbSubmission> submissions;
    // QEMU writes a record at a time; one it is still writing is left for a later read.
    for (std::size_t at = FILE_HEADER; at + RECORD_HEADER <= bytes.size();) {
        const auto length = field<std::uint32_t>(bytes, at + 8);
        at += RECORD_HEADER;
        if (at + length > bytes.size()) break;
        add_submission(bytes.substr(at, length), submissions);
        at += length;
    }
    return submissions;
}

}  // namespace tamrixisp::testing
