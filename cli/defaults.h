#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Defaults for the device commands (info, flash, verify, run) that the command line leaves out:
// first the environment (VELKOR_PORT, VELKOR_HID, VELKOR_BAUD, VELKOR_TIMEOUT), then the config
// file, whose keys are the long options (port, udp, hid, baud, timeout). What the command line
// gives always counts; a device named anywhere replaces the device of every later source whole
// (--udp on the command line leaves VELKOR_PORT unused).

// One default and where it came from, for messages: "VELKOR_BAUD" or "/home/x/.config/velkor/
// velkor.conf".
struct DefaultSetting {
    std::string key;  // the long option without its dashes: "port", "udp", "hid", "baud", "timeout"
    std::string value;
    std::string source;

    // "VELKOR_BAUD=1234" or "baud = 1234 in FILE", for messages about the value.
    std::string Describe() const;
};

struct DeviceDefaults {
    std::optional<DefaultSetting> device;  // key "port", "udp" or "hid"
    std::optional<DefaultSetting> baud;
    std::optional<DefaultSetting> timeout;
};

// The keys the config file may hold, in the order of --help.
const std::vector<std::string>& DefaultKeys();

// The environment variable for `key` ("VELKOR_PORT"); every key has one.
std::string EnvironmentVariable(const std::string& key);

// Where the config file is looked for: $XDG_CONFIG_HOME/velkor/velkor.conf, or
// $HOME/.config/velkor/velkor.conf when XDG_CONFIG_HOME is unset; on Windows
// %APPDATA%\velkor\velkor.conf. "" when none of these variables is set.
std::string ConfigFilePath();

// Reads the environment and the config file (a missing file is no error). False with `error`
// (one sentence naming the source) for a file that cannot be read, a key that is not a setting,
// or a source that names two devices.
bool FindDeviceDefaults(DeviceDefaults& defaults, std::string& error);

// The rate of a baud setting: a decimal number. False with `error` naming the setting.
bool ParseRateSetting(const DefaultSetting& setting, uint32_t& rate, std::string& error);
