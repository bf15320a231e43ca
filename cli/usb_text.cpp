/*
 * Formats a USB identity for messages: HexId pads each id to four digits, and UsbText appends just
 * the parts that are not empty.
 */
#include "cli/usb_text.h"

#include <cstdio>

std::string HexId(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", id);
    return text;
}

std::string UsbText(const UsbIdentity& usb) {
    std::string text = HexId(usb.vendorId) + ":" + HexId(usb.productId);
    for (const std::string* part : {&usb.manufacturer, &usb.product}) {
        if (!part->empty()) {
            text += " " + *part;
        }
    }
    if (!usb.serial.empty()) {
        text += ", serial " + usb.serial;
    }
    return text;
}
