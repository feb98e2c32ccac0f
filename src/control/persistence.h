// The control's settings outside a host's document: a settings file (framework/settings_file.h)
// loaded into a control or written from one, and the persisted settings as plain values, for
// the command and for hosts that keep their configuration in files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"

namespace quenlo {

// A site that is always designing: with it the bus settings are written and read without an
// adapter, as when a file of settings is made from options.
class DesignTimeSite : public ControlSite {
 public:
  bool AmbientUserMode() override { return false; }
};

// The persisted fields as they are stored (not as the properties read at run time).
struct ControlSettings {
  int16_t com_port = 1;
  uint32_t baud_rate = 115200;
  uint32_t transmit_baud = 50000;
  bool ack_detect = false;
  bool pullups = false;
  uint16_t trigger_type = 0;
  std::array<uint16_t, 4> slave_address = {};
  bool operator==(const ControlSettings&) const = default;
};
ControlSettings PersistedSettings(const CQuenloCtrl& control);

struct SettingsLoadResult {
  std::optional<std::string> error;       // the file and line of what was refused
  std::vector<std::string> unknown_keys;  // keys the file has and the control does not use
  bool ok() const { return !error.has_value(); }
};

// Loads path into control as a host loads saved data: a file with any fault changes nothing.
SettingsLoadResult LoadSettingsFile(CQuenloCtrl& control, const std::string& path);
// Writes control's settings to path, atomically. The error names the file.
std::optional<std::string> SaveSettingsFile(CQuenloCtrl& control, const std::string& path);

// A stored value that the property's setter would not keep as it stands. Loading keeps stored
// values unchanged; a program that takes its settings from a file and wants the setters' rules
// (a BaudRate of 9600 is 115200, a TransmitBaud of 0 is 50000) uses what these say.
struct SettingsNotice {
  std::string key;    // as stored: "BaudRate", "I2CBaudRate", "lTriggerType"
  uint32_t line = 0;  // its line in the file; 0 when not from a file
  int64_t stored = 0;
  int64_t used = 0;  // what the property holds when a host sets it to the stored value
  std::string why;   // "is not one of the speeds ...", to follow "KEY=STORED "
  // "KEY=STORED WHY: USED is used instead".
  std::string ToString() const;
};

// The stored values as the setters of BaudRate, TransmitBaud and TriggerType (at design time,
// with no adapter) make them, and a notice for each one that changes. ComPort and the slave
// addresses are kept.
ControlSettings SettledSettings(const ControlSettings& stored,
                                std::vector<SettingsNotice>* notices = nullptr);

// Stores settings into control as a load stores them: no setter runs, nothing is sent.
void StoreSettings(CQuenloCtrl& control, const ControlSettings& settings);

// What a control loads from path, without one at hand to load into.
struct SettingsPreview {
  SettingsLoadResult load;
  ControlSettings settings;             // as loaded
  ControlSettings settled;              // as the setters make them (SettledSettings)
  std::vector<SettingsNotice> notices;  // with the file's lines
  uint32_t version = 0;
  std::vector<std::string> defaulted;  // keys missing from the file, so at their defaults
  // The line of key in the file, 0 when it is not there.
  std::map<std::string, uint32_t> lines;
};
SettingsPreview PreviewSettingsFile(const std::string& path);

// The keys of the persisted settings, in the order they are exchanged.
const std::vector<std::string>& PersistedKeys();

}  // namespace quenlo
