/*
 * Tests whether a target's device is there and may be opened, and polls a caller's condition until
 * it holds, the time runs out or an interrupt arrives. WaitForDevice knows nothing of targets; the
 * caller chooses the test.
 */
#include "cli/device_wait.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "channels/hid_backend.h"
#include "channels/port_selector.h"
#include "channels/serial_channel.h"
#include "cli/interrupt.h"

namespace {

constexpr std::chrono::milliseconds LOOK_EVERY{200};

}  // namespace

bool DevicePresent(const ChannelTarget& target) {
    switch (target.kind) {
        case CHANNEL_SERIAL:
            return CSerialChannel::Exists(target.serialPath);
        case CHANNEL_HID:
            return !MatchingHidDevices(SystemHidBackend().Enumerate(), target.vendorId,
                                       target.productId, target.hidSerial)
                        .empty();
        default:
            return true;
    }
}

bool DeviceReady(const ChannelTarget& target) {
    if (!DevicePresent(target)) {
        return false;
    }
#ifndef _WIN32
    // A node appears a moment before udev gives it its group and mode: until then it is there
    // but not ours to open.
    if (target.kind == CHANNEL_SERIAL) {
        // Asks for read and write access without opening the port.
        return access(target.serialPath.c_str(), R_OK | W_OK) == 0;
    }
#endif
    return true;
}

bool WaitForDevice(const std::function<bool()>& present, double seconds, const std::string& name,
                   CConsole& console) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    bool said = false;
    while (!InterruptRequested()) {
        // Looked at before the deadline, so even a wait of 0 seconds tests once, and a device
        // already there causes no message.
        if (present()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        if (!said) {
            console.Note("Waiting for " + name + " to appear...");
            said = true;
        }
        // The sleep is not shortened for the deadline: with 0.5 seconds the looks come at about 0,
        // 200, 400 and 600 ms, and the last one ends the wait.
        std::this_thread::sleep_for(LOOK_EVERY);
    }
    return false;
}
