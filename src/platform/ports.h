// The port namespace: ComPort numbers to device paths. On Linux COM1-32 are /dev/ttyS0-31,
// COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31; on Windows COMn is \\.\COMn. Aliases
// that a host registers (any tty path, a pseudo-terminal included) take precedence. Opening a
// port and listing ports use this table.
//
// On Windows the user can alias a number without code too: a string value "COMn" under
// HKEY_CURRENT_USER\<USER_PORT_ALIAS_KEY> holding an rfc2217:// URL or a device name "\\.\NAME"
// stands for port n (a host's alias still comes first). A value of another type or form is
// ignored: the number stays the system's COMn.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlo {

// Where the user's own port aliases are kept (Windows; under HKEY_CURRENT_USER).
inline constexpr const char* USER_PORT_ALIAS_KEY = "Software\\Morvane\\Quenlo\\Ports";

class PortNamespace {
 public:
  static PortNamespace& Instance();

  void RegisterAlias(int number, std::string path);
  void RemoveAlias(int number);

  // The device path for port n, or nothing when n names no port.
  std::optional<std::string> PathFor(int number) const;
  // The number in a device name "\\.\COMn" or "COMn"; nothing for another form.
  static std::optional<int> NumberFromName(const std::string& name);
  // The "COMn" names of the ports that exist: aliases first (by number), then the system's
  // devices that have a place in the table.
  std::vector<std::string> ListPortNames() const;
  // As ListPortNames, the devices being every tty under sys_class_tty (a folder laid out as
  // /sys/class/tty) that has a device behind it, in directory order.
  std::vector<std::string> ListPortNames(const std::string& sys_class_tty) const;

 private:
  // The system's side (ports_<system>.cpp): the device of a number no alias names, and the
  // numbers of the ports the system has, in its order (folder: as for ListPortNames). On
  // Windows both include the user's aliases.
  static std::optional<std::string> SystemPathFor(int number);
  static std::vector<int> SystemPortNumbers(const std::string& folder);

  mutable std::mutex mutex_;
  std::map<int, std::string> aliases_;
};

}  // namespace quenlo
