/*
 * Reduces a device text to a name that can be compared, resolving UDP targets and serial ports by
 * separate paths.
 */
#include "cli/device_identity.h"

#include <filesystem>

#include "cli/transport.h"

std::string DeviceIdentity(const std::string& flag, const std::string& text) {
    ChannelTarget target;
    std::string error;
    if (flag == "--udp") {
        return ResolveUdp(text, target, error) ? target.Describe() : text;
    }
    if (ResolveSerialPort(text, target, error) != PortLookup::Found) {
        return text;
    }
    // Follows symbolic links to the real node; if that fails, the resolved path serves.
    std::error_code failed;
    const std::filesystem::path node = std::filesystem::canonical(target.serialPath, failed);
    return failed ? target.serialPath : node.string();
}
