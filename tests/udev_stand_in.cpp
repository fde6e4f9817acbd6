#include "udev_stand_in.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tamrixisp::testing {
namespace {

std::mutex devices_mutex;
std::vector<std::string>* listed = nullptr;  // the stand-in's, while one exists
std::atomic<int> scan_count = 0;

}  // namespace

UdevStandIn::UdevStandIn(std::vector<std::string> devices) {
    const std::lock_guard lock(devices_mutex);
    if (listed) throw std::logic_error("one udev stand-in at a time");
    listed = new std::vector<std::string>(std::move(devices));
    scan_count = 0;
}

UdevStandIn::~UdevStandIn() {
    const std::lock_guard lock(devices_mutex);
    delete listed;
    listed = nullptr;
}

int UdevStandIn::scans() const { return scan_count; }

}  // namespace tamrixisp::testing

// libudev's types, ours alone here: nothing of libudev itself runs.
struct udev {};
struct udev_list_entry {
    std::string name;  // the device's path in sysfs, as udev lists it
    // Not owning: the enumeration owns the entries, each on the heap so that this pointer survives
    // the vector's growth.
    udev_list_entry* next = nullptr;
};
struct udev_enumerate {
    std::vector<std::unique_ptr<udev_list_entry>> entries;
};
struct udev_device {
    std::string devnode, sysname, driver;
    std::unique_ptr<udev_device> parent;
};

namespace {

constexpr const char* SYSFS_PREFIX = "/sys/devices/stand-in/tty/";

}  // namespace

using tamrixisp::testing::devices_mutex;
using tamrixisp::testing::listed;

extern "C" {

udev* udev_new() { return new udev; }
// No references are counted: the first unref frees the object.
udev* udev_unref(udev* context) {
    delete context;
    return nullptr;
}

udev_enumerate* udev_enumerate_new(udev*) { return new udev_enumerate; }
udev_enumerate* udev_enumerate_unref(udev_enumerate* enumerate) {
    delete enumerate;
    return nullptr;
}
// Every device of the stand-in is a tty.
int udev_enumerate_add_match_subsystem(udev_enumerate*, const char*) { return 0; }
int udev_enumerate_scan_devices(udev_enumerate* enumerate) {
    const std::lock_guard lock(devices_mutex);
    if (!listed) std::abort();  // Qt listed the ports outside a test's stand-in
    ++tamrixisp::testing::scan_count;
    for (const auto& device : *listed) {
        auto entry = std::make_unique<udev_list_entry>();
        entry->name = SYSFS_PREFIX + device;
        // Linked before the push, while back() is still the previous entry.
        if (!enumerate->entries.empty()) enumerate->entries.back()->next = entry.get();
        enumerate->entries.push_back(std::move(entry));
    }
    return 0;
}
udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* enumerate) {
    return enumerate->entries.empty() ? nullptr : enumerate->entries.front().get();
}
udev_list_entry* udev_list_entry_get_next(udev_list_entry* entry) { return entry->next; }
const char* udev_list_entry_get_name(udev_list_entry* entry) { return entry->name.c_str(); }

udev_device* udev_device_new_from_syspath(udev*, const char* syspath) {
    auto device = std::make_unique<udev_device>();
    // With "/dev/ttyUSB0" listed, the path is the prefix plus that name, so devnode is
    // "/dev/ttyUSB0" and sysname "ttyUSB0". A name without a slash is its own sysname, as npos + 1
    // wraps to 0.
    device->devnode = std::string(syspath).substr(std::string(SYSFS_PREFIX).size());
    device->sysname = device->devnode.substr(device->devnode.rfind('/') + 1);
    device->parent = std::make_unique<udev_device>();
    // Only the parent gets a driver; it has no parent itself, so a walk upwards ends there.
    device->parent->driver = "stand_in_serial";
    return device.release();
}
udev_device* udev_device_unref(udev_device* device) {
    delete device;
    return nullptr;
}
// Owned by the child, as libudev's is.
udev_device* udev_device_get_parent(udev_device* device) { return device->parent.get(); }
const char* udev_device_get_devnode(udev_device* device) { return device->devnode.c_str(); }
const char* udev_device_get_sysname(udev_device* device) { return device->sysname.c_str(); }
const char* udev_device_get_driver(udev_device* device) {
    // The listed device itself has an empty driver and reports null.
    return device->driver.empty() ? nullptr : device->driver.c_str();
}
const char* udev_device_get_property_value(udev_device*, const char*) { return nullptr; }

}  // extern "C"
