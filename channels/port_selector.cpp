/*
 * Resolves a textual USB selector to one serial port, and filters and lists HID devices by USB
 * identity. A selector goes through the prefix check and the parser into a UsbSelector, which is
 * then tested against each port in the caller's list. One match yields a path; none, several or an
 * unreadable selector yield an error text instead. No state is kept between calls and no device is
 * opened, so a result is only as current as the list passed in.
 */
#include "channels/port_selector.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* USB_PREFIX = "usb:";

// byIds tells "no ids given" apart from ids of 0000, which ParseUsbId accepts as a value.
struct UsbSelector {
    bool byIds = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;  // "" matches any
};

// Empty pieces are kept, so "04D8:" gives "04D8" and "", and even an empty text gives one part.
// ParseSelector relies on that when it reads parts[0].
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         start = at + 1, at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "SERIAL", "VID:PID" or "VID:PID:SERIAL" after the prefix. A serial number may hold colons
// itself; everything after the second colon is the serial number.
bool ParseSelector(const std::string& body, UsbSelector& selector) {
    const std::vector<std::string> parts = Split(body, ':');
    // Without a colon the body is a serial number even if it looks like an id: "usb:04D8" looks
    // for serial 04D8.
    if (parts.size() == 1) {
        selector.serial = body;
        return !body.empty();
    }
    if (!ParseUsbId(parts[0], selector.vendorId) || !ParseUsbId(parts[1], selector.productId)) {
        return false;
    }
    selector.byIds = true;
    if (parts.size() > 2) {
        // The 2 stands for the two colons. In "04D8:000A:A9:X1" the serial starts at 4 + 4 + 2 =
        // 10 and stays whole as "A9:X1".
        selector.serial = body.substr(parts[0].size() + parts[1].size() + 2);
        // A trailing colon, as in "04D8:000A:", is refused; an empty serial would otherwise match
        // any device with those ids.
        return !selector.serial.empty();
    }
    return true;
}

bool Matches(const UsbSelector& selector, const SerialPortInfo& port) {
    if (!port.usb.present) {
        return false;
    }
    if (selector.byIds &&
        (port.usb.vendorId != selector.vendorId || port.usb.productId != selector.productId)) {
        return false;
    }
    return selector.serial.empty() || port.usb.serial == selector.serial;
}

std::string PortLine(const SerialPortInfo& port) {
    // Two 16-bit ids take four digits each, so with the colon and the terminator 10 bytes are
    // used.
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", port.usb.vendorId, port.usb.productId);
    std::string line = "  COM" + std::to_string(port.number) + " " + port.path + " " + ids;
    if (!port.usb.serial.empty()) {
        line += " serial " + port.usb.serial;
    }
    if (!port.byIdPath.empty()) {
        line += " " + port.byIdPath;
    }
    return line;
}

}  // namespace

bool ParseUsbId(const std::string& text, uint16_t& value) {
    std::string digits = text;
    // A bare "0x" is too short to be stripped and then fails on its 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Checking first keeps strtoul from accepting signs or blanks, and four digits cannot exceed
    // 0xFFFF. On failure `value` is left untouched.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

bool IsUsbPortSelector(const std::string& text) {
    // Searching backwards from position 0 tests the start of the text only. What follows the
    // prefix is judged later, by ParseSelector.
    return text.rfind(USB_PREFIX, 0) == 0;
}

PortSelection SelectUsbPort(const std::string& selector, const std::vector<SerialPortInfo>& ports) {
    PortSelection selection;
    UsbSelector wanted;
    if (!IsUsbPortSelector(selector) ||
        !ParseSelector(selector.substr(std::string(USB_PREFIX).size()), wanted)) {
        selection.error = selector +
                          ": expected usb:SERIAL, usb:VID:PID or usb:VID:PID:SERIAL, the ids in "
                          "hexadecimal (for example usb:04D8:000A:A9X1)";
        selection.malformed = true;
        return selection;
    }
    std::vector<SerialPortInfo> matches;
    for (const SerialPortInfo& port : ports) {
        if (Matches(wanted, port)) {
            matches.push_back(port);
        }
    }
    if (matches.size() == 1) {
        selection.path = matches.front().path;
        return selection;
    }
    if (matches.empty()) {
        selection.error = selector + ": no such serial port of a USB device (see `velkor ports`)";
        return selection;
    }
    selection.error = selector + ": " + std::to_string(matches.size()) +
                      " serial ports match; name one by its by-id path or by its serial number:";
    for (const SerialPortInfo& port : matches) {
        selection.error += "\n" + PortLine(port);
    }
    // Moved only after the loop above has read the matches.
    selection.candidates = std::move(matches);
    return selection;
}

std::vector<HidDeviceInfo> MatchingHidDevices(const std::vector<HidDeviceInfo>& devices,
                                              uint32_t vendorId, uint32_t productId,
                                              const std::string& serial) {
    std::vector<HidDeviceInfo> matches;
    for (const HidDeviceInfo& device : devices) {
        // The device ids are 16-bit: a larger argument can never match.
        if (device.vendorId == vendorId && device.productId == productId &&
            (serial.empty() || device.serial == serial)) {
            matches.push_back(device);
        }
    }
    return matches;
}

std::string HidDeviceList(const std::vector<HidDeviceInfo>& devices) {
    std::string text;
    for (const HidDeviceInfo& device : devices) {
        // The line break goes before every entry but the first, so the text has no trailing
        // newline.
        text += (text.empty() ? "  " : "\n  ") + device.path +
                (device.serial.empty() ? " (no serial number)" : " (serial " + device.serial + ")");
    }
    return text;
}
