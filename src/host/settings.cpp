// The public settings files over the control's persistence.
#include "quenlo/settings.h"

#include "control/persistence.h"
#include "platform/errors.h"
#include "quenlo/quenlo.h"

namespace quenlo {

namespace {

// Used for both the settings as read and the settled ones, so the two halves of a report can be
// compared field by field.
StoredSettings ToStored(const ControlSettings& s) {
  StoredSettings out;
  out.com_port = s.com_port;
  out.baud_rate = s.baud_rate;
  out.transmit_baud = s.transmit_baud;
  out.ack_detect = s.ack_detect;
  out.pullups = s.pullups;
  out.trigger_type = s.trigger_type;
  out.slave_address = s.slave_address;
  return out;
}

}  // namespace

// With key K, stored 5, used 3 and why "is too high", the text is "K=5 is too high: 3 is used
// instead".
std::string SettingsWarning::Text() const {
  return key + "=" + std::to_string(stored) + " " + why + ": " + std::to_string(used) +
         " is used instead";
}

// A load error is handed back in report.error and not thrown, and the other fields are filled from
// the preview all the same.
SettingsFileReport InspectSettingsFile(const std::string& path) {
  const SettingsPreview preview = PreviewSettingsFile(path);
  SettingsFileReport report;
  report.error = preview.load.error;
  report.unknown_keys = preview.load.unknown_keys;
  report.stored = ToStored(preview.settings);
  report.settled = ToStored(preview.settled);
  for (const SettingsNotice& n : preview.notices) {
    report.warnings.push_back({n.key, n.line, n.stored, n.used, n.why});
  }
  report.version = preview.version;
  report.defaulted = preview.defaulted;
  report.lines = preview.lines;
  return report;
}

// Values that are not given leave the control's own defaults in place, and those are what gets
// saved. A setter that refuses a value ends the save before the file is touched.
void SaveSettings(const std::string& path, const SettingsToSave& values) {
  // A designing site: the bus settings are set and written without an adapter.
  DesignTimeSite site;
  // Declared after site, so it is destroyed first and its site outlives it on every path.
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  try {
    if (values.com_port) ctrl.SetComPort(static_cast<int16_t>(*values.com_port));
    if (values.baud_rate) ctrl.SetBaudRate(*values.baud_rate);
    if (values.transmit_baud) ctrl.SetTransmitBaud(*values.transmit_baud);
    if (values.ack_detect) ctrl.SetAckDetect(TRUE);
    if (values.pullups) ctrl.SetPullups(TRUE);
    if (values.trigger_type) ctrl.SetTriggerType(*values.trigger_type);
  } catch (const DispatchException& e) {
    // The site is detached before the throw, as on the normal path. The error carries the low 16
    // bits of the scode as its code and the full value as its status.
    ctrl.SetClientSite(nullptr);
    const auto status = static_cast<uint32_t>(e.scode());
    throw Error(Error::Kind::InvalidArgument, status & 0xFFFF, path + ": " + e.description(),
                status);
  }
  // The result is held until the site is detached, and only then turned into an exception.
  const std::optional<std::string> error = SaveSettingsFile(ctrl, path);
  ctrl.SetClientSite(nullptr);
  if (error) throw Error(Error::Kind::Other, 0, *error, 0);
}

}  // namespace quenlo
