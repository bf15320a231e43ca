/*
 * Formats USB and HID identities as one-line texts and as JSON objects, with HexId giving the ids
 * the same form in both.
 */
#include "cli/device_text.h"

#include <cstdio>

std::string HexId(uint16_t id) {
    char text[8];
    // Pads with zeros, so 0x3C gives "003C"; four digits and the terminator fit the buffer.
    std::snprintf(text, sizeof(text), "%04X", id);
    return text;
}

std::string UsbText(const UsbIdentity& usb) {
    std::string text = HexId(usb.vendorId) + ":" + HexId(usb.productId);
    for (const std::string* part : {&usb.manufacturer, &usb.product}) {
        // Each part brings its own leading space, so an unknown maker leaves no gap before the
        // product.
        if (!part->empty()) {
            text += " " + *part;
        }
    }
    if (!usb.serial.empty()) {
        text += ", serial " + usb.serial;
    }
    return text;
}

std::string HidText(const HidDeviceInfo& hid) {
    std::string text = HexId(hid.vendorId) + ":" + HexId(hid.productId) + "  " + hid.path;
    if (!hid.product.empty()) {
        text += "  " + hid.product;
    }
    if (!hid.serial.empty()) {
        text += " (serial " + hid.serial + ")";
    }
    return text;
}

nlohmann::json UsbJson(const UsbIdentity& usb) {
    // Unknown strings stay in the object as "", so its keys are the same for every device.
    return {{"vendor_id", HexId(usb.vendorId)},
            {"product_id", HexId(usb.productId)},
            {"serial", usb.serial},
            {"manufacturer", usb.manufacturer},
            {"product", usb.product}};
}

nlohmann::json HidJson(const HidDeviceInfo& hid) {
    return {{"path", hid.path},
            {"vendor_id", HexId(hid.vendorId)},
            {"product_id", HexId(hid.productId)},
            {"product", hid.product},
            {"serial", hid.serial}};
}
