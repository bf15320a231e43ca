// The serial ports through libudev. Without a running udevd (a container) the device database is
// empty, so each value falls back from the database's property to the USB device's attribute.

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "channels/tty_devices.h"

namespace {

struct UdevDeleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* value) {
    return value != nullptr ? value : "";
}

uint16_t HexId(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    return text.empty() || *end != '\0' || value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

// The database's value when udevd has recorded it, else the USB device's own attribute.
std::string PropertyOr(udev_device* tty, const char* property, udev_device* usb,
                       const char* attribute) {
    const std::string value = Text(udev_device_get_property_value(tty, property));
    return !value.empty() ? value : Text(udev_device_get_sysattr_value(usb, attribute));
}

UsbIdentity UsbIdentityOf(udev_device* tty) {
    UsbIdentity identity;
    // Owned by `tty`: not to be unreferenced here.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb == nullptr) {
        return identity;
    }
    identity.present = true;
    identity.vendorId = HexId(PropertyOr(tty, "ID_VENDOR_ID", usb, "idVendor"));
    identity.productId = HexId(PropertyOr(tty, "ID_MODEL_ID", usb, "idProduct"));
    // The device's own text: ID_SERIAL_SHORT has its blanks replaced for use in link names.
    identity.serial = Text(udev_device_get_sysattr_value(usb, "serial"));
    identity.manufacturer = Text(udev_device_get_sysattr_value(usb, "manufacturer"));
    identity.product = Text(udev_device_get_sysattr_value(usb, "product"));
    return identity;
}

}  // namespace

bool ListTtyDevicesWithUdev(std::vector<TtyDevice>& devices) {
    devices.clear();
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return false;
    }
    UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        // Virtual consoles and the pty multiplexer have no "device" link: no hardware.
        if (syspath == nullptr || access((std::string(syspath) + "/device").c_str(), F_OK) != 0) {
            continue;
        }
        UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), syspath));
        if (!tty || udev_device_get_devnode(tty.get()) == nullptr) {
            continue;
        }
        // An 8250 driver registers a slot for every possible on-board UART; only those with a
        // UART behind them have a type other than 0 (PORT_UNKNOWN).
        if (Text(udev_device_get_sysattr_value(tty.get(), "type")) == "0") {
            continue;
        }
        TtyDevice device;
        device.name = Text(udev_device_get_sysname(tty.get()));
        device.node = udev_device_get_devnode(tty.get());
        device.usb = UsbIdentityOf(tty.get());
        device.modemManagerIgnores =
            Text(udev_device_get_property_value(tty.get(), "ID_MM_DEVICE_IGNORE")) == "1";
        devices.push_back(std::move(device));
    }
    std::sort(devices.begin(), devices.end(),
              [](const TtyDevice& a, const TtyDevice& b) { return NaturalLess(a.name, b.name); });
    return true;
}
