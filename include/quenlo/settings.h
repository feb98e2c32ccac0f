// Settings files: what a control keeps between runs (ComPort, BaudRate, TransmitBaud,
// AckDetect, Pullups, TriggerType and the emulated slaves' addresses), one Key=value a line, as
// `quenlo settings save` writes them and Adapter::LoadSettings and --settings read them.
//
// A file keeps the values as they were stored; a control that loads one holds them unchanged
// until a program sets the property. The settled values are what the properties' setters make
// of them (a BaudRate of 9600 is 115200), which is what the command and LoadSettings use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo {

// The settings as a settings file stores them.
struct StoredSettings {
  int com_port = 1;
  uint32_t baud_rate = 115200;
  uint32_t transmit_baud = 50000;  // stored under I2CBaudRate
  bool ack_detect = false;
  bool pullups = false;
  uint32_t trigger_type = 0;                   // stored under lTriggerType
  std::array<uint16_t, 4> slave_address = {};  // Slave1Address to Slave4Address; 0: none kept
  bool operator==(const StoredSettings&) const = default;
};

// A stored value that the property's setter would not keep as it stands.
struct SettingsWarning {
  std::string key;    // as stored: "BaudRate", "I2CBaudRate", "lTriggerType"
  uint32_t line = 0;  // its line in the file; 0 when the file does not have it
  int64_t stored = 0;
  int64_t used = 0;  // what the property holds when a program sets it to the stored value
  std::string why;   // "is not one of the speeds ...", to follow "KEY=STORED "
  // "KEY=STORED WHY: USED is used instead".
  std::string Text() const;
};

// What a control loads from a settings file, without one at hand to load into.
struct SettingsFileReport {
  // The file and line of what was refused ("FILE:3: ..."); a control loads nothing then.
  std::optional<std::string> error;
  std::vector<std::string> unknown_keys;  // keys the file has and the control does not use
  StoredSettings stored;                  // as loaded (the defaults when refused)
  StoredSettings settled;                 // as the setters make them
  std::vector<SettingsWarning> warnings;  // each stored value the setters change, with its line
  uint32_t version = 0;                   // the version of the control that wrote the file
  std::vector<std::string> defaulted;     // keys missing from the file, so at their defaults
  std::map<std::string, uint32_t> lines;  // the line of each key the file has
  bool ok() const { return !error.has_value(); }
};

// Reads path as a control loads it. Never throws: a fault is the report's error.
SettingsFileReport InspectSettingsFile(const std::string& path);

// What SaveSettings writes: each value given is set as a program sets the property while the
// control is not connected (a BaudRate of 9600 becomes 115200); the others are the defaults.
struct SettingsToSave {
  std::optional<int> com_port = std::nullopt;  // the low 8 bits, as the property keeps them
  std::optional<int32_t> baud_rate = std::nullopt;
  std::optional<int32_t> transmit_baud = std::nullopt;
  bool ack_detect = false;
  bool pullups = false;
  std::optional<int32_t> trigger_type = std::nullopt;  // an output on a match is kept as Off
};

// Writes a settings file of those values to path, replacing it atomically; a link, a FIFO or
// a device at path is refused and left as it is. Error, naming the file: Kind::InvalidArgument
// when a property refused its value (nothing is written), Kind::Other when the file cannot be
// written.
void SaveSettings(const std::string& path, const SettingsToSave& values);

}  // namespace quenlo
