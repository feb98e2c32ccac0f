/*
 * Finds the adapter a Place names, by port number, by device or by starting a simulator, and opens
 * it, turning each failure it meets into one line for the user. Prepare settles the simulator, the
 * path and the label; Open only reads them, so Prepare has to succeed first. Once a path is set it
 * wins over the port number in both. Failure lines are returned as text, with nullopt for success,
 * and an Error thrown while starting or opening is caught and becomes such a line.
 */
#include "connection.h"

#include <cerrno>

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
    // Firmware text that does not parse leaves the simulator's own default in place.
    options.firmware = ParseFirmware(sim.firmware).value_or(options.firmware);
    options.pace = sim.pace;
    // Runs after the device type is stored and before default_devices is tested, because a setup
    // such as AddMasterDevices reads the first to decide the second.
    if (setup) setup(options);
    if (sim.eeprom) {
      // Only a bus with the default devices has the EEPROM: the commands that drive the bus.
      if (!options.default_devices && !IsMasterType(sim.type)) {
        return "--eeprom: the simulated adapter of device type " + std::to_string(sim.type) +
               " has no EEPROM on its bus (types 2, 4 and 6 have it at 0x50): give --type 2, "
               "4 or 6";
      }
      // The type can be bus master here, so another --type would not help: type 5 got the message
      // above, while type 4 with a setup that leaves default_devices off gets this one.
      if (!options.default_devices) {
        return "--eeprom: this command's simulated bus has no EEPROM (monitor's traffic is "
               "made up, slave's bus holds its slaves): preload it for quenlo sim, or for "
               "transfer, detect or trigger --simulate";
      }
      if (std::optional<std::string> bad = ReadEepromFile(*sim.eeprom, -1, options.eeprom)) {
        return bad;
      }
    }
    // The options have to be complete by now, the EEPROM contents included, since the simulator is
    // made from them.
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

namespace {

// Searching backwards from position 0 can only match at the very start, which makes this a prefix
// test.
bool IsRemote(const std::string& path) {
  return path.rfind("rfc2217://", 0) == 0;
}

// What to do about a port another machine serves that could not be opened.
std::string RemoteHint(uint32_t code, const std::string& url) {
  const std::string where = url.substr(std::string("rfc2217://").size());
  // The last colon divides host from port, so a host that has colons itself stays whole:
  // "[::1]:3001" gives "[::1]" and "3001".
  const std::string host = where.substr(0, where.rfind(':'));
  const std::string port = where.substr(where.rfind(':') + 1);
  if (code == kHostNotFound) {
    return " (the host name " + host + " does not resolve: check its spelling, or give its " +
           "address, as rfc2217://192.0.2.10:" + port + ")";
  }
  switch (code) {
    case ECONNREFUSED:
      return " (nothing listens on port " + port + " of " + host +
             ": is ser2net running there, with a telnet(rfc2217) accepter on that port?)";
    case ETIMEDOUT:
      return " (" + host + " does not answer: check the address, the network and its firewall)";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return " (no route to " + host + ": check the address and the network)";
    case EBUSY:
      return " (the server turned the connection away: another client holds the port)";
    case EPROTONOSUPPORT:
      return " (the server does not speak RFC 2217 there: give the accepter telnet(rfc2217))";
    case EINVAL:
      return " (write it rfc2217://HOST:PORT, as rfc2217://192.0.2.10:3001)";
    default:
      return "";
  }
}

}  // namespace

std::optional<std::string> Connection::Open(Adapter& adapter) const {
  if (path_) {
    adapter.SetDevice(*path_);
  } else {
    adapter.SetPort(number_);
  }
  try {
    adapter.Open();
  } catch (const Error& e) {
    if (path_ && IsRemote(*path_)) {
      return "cannot open " + label_ + ": " + e.what() + RemoteHint(e.code(), *path_);
    }
    // A numbered port is looked up again so that the hint can speak of the device behind it; the
    // simulated adapter passes no path.
    return "cannot open " + label_ + ": " + e.what() +
           OpenHint(e.code(), simulator_ ? std::nullopt
                              : path_    ? path_
                                         : PortPath(number_));
  }
  return std::nullopt;
}

// Only ever switches the devices on: types 2, 4 and 6 get them, and for other types the flag keeps
// the value it had.
void AddMasterDevices(Simulator::Options& options) {
  if (IsMasterType(options.device_type)) options.default_devices = true;
}

}  // namespace quenlo::cli
