// The control's settings outside a host's document: a settings file (platform/settings_file.h)
// loaded into a control or written from one, and the persisted settings as plain values, for
// the command and for hosts that keep their configuration in files.
#pragma once

#include <array>
#include <cstdint>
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

// What a control loads from path, without one at hand to load into.
struct SettingsPreview {
  SettingsLoadResult load;
  ControlSettings settings;
  uint32_t version = 0;
  std::vector<std::string> defaulted;  // keys missing from the file, so at their defaults
};
SettingsPreview PreviewSettingsFile(const std::string& path);

// The keys of the persisted settings, in the order they are exchanged.
const std::vector<std::string>& PersistedKeys();

}  // namespace quenlo
