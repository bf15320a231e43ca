/*
 * Collects the defaults for device, baud and timeout from the environment and then from the config
 * file. FindDeviceDefaults clears the result and offers each setting it finds to Take, which fills
 * a slot only while it is empty, so the order of the calls is the order of precedence. Port, udp
 * and hid share one slot, which makes a device from the environment displace one of another kind
 * in the file. The first error ends the search and leaves the settings taken so far in place.
 */
#include "cli/defaults.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/usage_errors.h"

namespace {

const std::vector<std::string> DEVICE_KEYS = {"port", "udp", "hid"};

bool IsDeviceKey(const std::string& key) {
    return std::find(DEVICE_KEYS.begin(), DEVICE_KEYS.end(), key) != DEVICE_KEYS.end();
}

// Folds an unset variable into "", so callers treat unset and empty alike.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// Adds `setting` to `defaults` unless an earlier one of its kind is there. False when `setting`
// names a device and `defaults` holds one from the same source.
bool Take(DeviceDefaults& defaults, const DefaultSetting& setting, std::string& error) {
    // Any key other than baud and timeout lands in the device slot; callers pass only keys from
    // DefaultKeys().
    std::optional<DefaultSetting>* slot = &defaults.device;
    if (setting.key == "baud") {
        slot = &defaults.baud;
    } else if (setting.key == "timeout") {
        slot = &defaults.timeout;
    }
    if (slot->has_value()) {
        // A filled device slot is an error only within one source: port and hid both in the file
        // are refused, while VELKOR_PORT followed by hid in the file keeps the port and drops the
        // hid without a word.
        if (slot == &defaults.device && (*slot)->source == setting.source) {
            error =
                (*slot)->Describe() + " and " + setting.Describe() + " name two devices: keep one";
            return false;
        }
        return true;
    }
    *slot = setting;
    return true;
}

bool ReadConfigFile(const std::string& path, DeviceDefaults& defaults, std::string& error) {
    // A file that is not there (or in a folder this user may not look into, as another user's
    // home) is no error; one that is there must be readable.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        return true;
    }
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read it (" + std::strerror(errno) + ")";
        return false;
    }
    std::vector<CLI::ConfigItem> items;
    try {
        items = CLI::ConfigTOML().from_config(in);
    } catch (const CLI::ParseError& e) {
        error = path + ": " + e.what();
        return false;
    }
    for (const CLI::ConfigItem& item : items) {
        if (item.name == "++" || item.name == "--") {
            continue;  // the parser's marks around a [section]
        }
        if (!item.parents.empty()) {
            error = path + ": " + item.fullname() +
                    ": the file has no sections; write each setting at the top as key = value";
            return false;
        }
        // An unknown key stops the whole read, so a misspelt setting is reported instead of being
        // ignored.
        if (std::find(DefaultKeys().begin(), DefaultKeys().end(), item.name) ==
            DefaultKeys().end()) {
            const std::string closest = ClosestWord(item.name, DefaultKeys());
            error = path + ": " + item.name + " is not a setting" +
                    (closest.empty() ? "" : "; did you mean " + closest + "?") +
                    " (settings: " + CLI::detail::join(DefaultKeys(), ", ") + ")";
            return false;
        }
        // A list such as baud = [1, 2] arrives as several inputs and is refused here, as is an
        // empty value.
        if (item.inputs.size() != 1 || item.inputs.front().empty()) {
            error = path + ": " + item.name + " takes one value: " + item.name + " = VALUE";
            return false;
        }
        if (!Take(defaults, {item.name, item.inputs.front(), path}, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string DefaultSetting::Describe() const {
    // The prefix tells the two kinds of source apart: a variable's name is its own source, while a
    // setting from the file carries the file's path.
    if (source.rfind("VELKOR_", 0) == 0) {
        return source + "=" + value;
    }
    return key + " = " + value + " in " + source;
}

const std::vector<std::string>& DefaultKeys() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> keys = {"port", "udp", "hid", "baud", "timeout"};
    return keys;
}

std::string EnvironmentVariable(const std::string& key) {
    std::string name = "VELKOR_";
    for (const char c : key) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold. "baud" becomes "VELKOR_BAUD".
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

std::string ConfigFilePath() {
#ifdef _WIN32
    const std::string appData = Variable("APPDATA");
    return appData.empty() ? "" : appData + "\\velkor\\velkor.conf";
#else
    const std::string config = Variable("XDG_CONFIG_HOME");
    if (!config.empty()) {
        return config + "/velkor/velkor.conf";
    }
    const std::string home = Variable("HOME");
    return home.empty() ? "" : home + "/.config/velkor/velkor.conf";
#endif
}

bool FindDeviceDefaults(DeviceDefaults& defaults, std::string& error) {
    defaults = {};
    // The environment: each variable is a source of its own, so VELKOR_PORT and VELKOR_HID
    // together are refused by name.
    std::optional<DefaultSetting> device;
    for (const std::string& key : DefaultKeys()) {
        const std::string name = EnvironmentVariable(key);
        const std::string value = Variable(name.c_str());
        if (value.empty()) {
            continue;
        }
        const DefaultSetting setting{key, value, name};
        // Take cannot see this conflict, since it compares sources and each variable has a
        // different one. The device found so far is therefore remembered here.
        if (IsDeviceKey(key) && device) {
            error =
                device->Describe() + " and " + setting.Describe() + " name two devices: unset one";
            return false;
        }
        if (IsDeviceKey(key)) {
            device = setting;
        }
        // The result can be ignored: Take fails only for two devices from one source, and no two
        // variables share a source.
        Take(defaults, setting, error);
    }
    const std::string path = ConfigFilePath();
    return path.empty() || ReadConfigFile(path, defaults, error);
}

bool ParseRateSetting(const DefaultSetting& setting, uint32_t& rate, std::string& error) {
    const std::string& text = setting.value;
    // Nine digits at most keep the value within 32 bits: 999999999 fits, while a ten-digit number
    // might not. Signs, spaces and decimal points are refused too, so strtoul below reads the
    // whole text.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        error = setting.Describe() + ": give the rate in baud, a number";
        return false;
    }
    rate = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}
