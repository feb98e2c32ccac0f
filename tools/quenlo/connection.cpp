#include "connection.h"

#include "cli.h"
#include "connected_commands.h"
#include "options.h"

namespace quenlo::cli {

Connection::Connection() = default;
Connection::~Connection() = default;

std::optional<std::string> Connection::Prepare(
    const Place& place, const std::function<void(Simulator::Options&)>& setup) {
  number_ = place.port.value_or(0);
  path_.reset();
  if (place.simulate) {
    const SimDeviceOptions& sim = *place.simulate;
    Simulator::Options options;
    options.device_type = sim.type;
    options.firmware = ParseFirmware(sim.firmware).value_or(options.firmware);
    options.pace = sim.pace;
    if (setup) setup(options);
    if (sim.eeprom) {
      // Only a bus with the default devices has the EEPROM: the commands that drive the bus.
      if (!options.default_devices && !IsMasterType(sim.type)) {
        return "--eeprom: the simulated adapter of device type " + std::to_string(sim.type) +
               " has no EEPROM on its bus (types 2, 4 and 6 have it at 0x50): give --type 2, "
               "4 or 6";
      }
      if (!options.default_devices) {
        return "--eeprom: this command's simulated bus has no EEPROM (monitor's traffic is "
               "made up, slave's bus holds its slaves): preload it for quenlo sim, or for "
               "transfer, detect or trigger --simulate";
      }
      if (std::optional<std::string> bad = ReadEepromFile(*sim.eeprom, -1, options.eeprom)) {
        return bad;
      }
    }
    simulator_ = std::make_unique<Simulator>(options);
    try {
      simulator_->Start();
    } catch (const Error& e) {
      return e.what();
    }
    path_ = simulator_->Path();
  } else if (place.device) {
    path_ = ResolveDevice(*place.device);
  }
  if (path_) {
    // The adapter opens a path by the highest port number that names nothing.
    if (FreePortNumber() == 0) return "no free port number for " + *path_;
  }
  // A device or the simulated adapter is named by its path; the port number is ours, not the
  // user's.
  label_ = simulator_ ? "the simulated adapter (" + *path_ + ")"
           : path_    ? *path_
                      : PortLabel(number_);
  if (!path_ && !PortPath(number_)) {
    return "cannot open " + label_ + ": no device is mapped to this port number";
  }
  return std::nullopt;
}

std::optional<std::string> Connection::Open(Adapter& adapter) const {
  if (path_) {
    adapter.SetDevice(*path_);
  } else {
    adapter.SetPort(number_);
  }
  try {
    adapter.Open();
  } catch (const Error& e) {
    return "cannot open " + label_ + ": " + e.what() +
           OpenHint(e.code(), simulator_ ? std::nullopt
                              : path_    ? path_
                                         : PortPath(number_));
  }
  return std::nullopt;
}

void AddMasterDevices(Simulator::Options& options) {
  if (IsMasterType(options.device_type)) options.default_devices = true;
}

}  // namespace quenlo::cli
