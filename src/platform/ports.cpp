// The port table's portable part: aliases first, then the system's own names and devices.
#include <set>
#include <string_view>

#include "platform/ports.h"

namespace quenlo {

// The static local is built on the first call, once even when threads race for it, so aliases
// registered anywhere reach each user of the table.
PortNamespace& PortNamespace::Instance() {
  static PortNamespace instance;
  return instance;
}

void PortNamespace::RegisterAlias(int number, std::string path) {
  std::lock_guard lock(mutex_);
  aliases_[number] = std::move(path);
}

void PortNamespace::RemoveAlias(int number) {
  std::lock_guard lock(mutex_);
  aliases_.erase(number);
}

// An alias answers for its number even when the system's table has no place for it. The lock
// covers only the map lookup; SystemPathFor is static and reads no member, so it runs without it.
std::optional<std::string> PortNamespace::PathFor(int number) const {
  {
    std::lock_guard lock(mutex_);
    const auto it = aliases_.find(number);
    if (it != aliases_.end()) return it->second;
  }
  return SystemPathFor(number);
}

std::optional<int> PortNamespace::NumberFromName(const std::string& name) {
  std::string_view rest = name;
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (rest.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
    rest.remove_prefix(kDevicePrefix.size());
  }
  constexpr std::string_view kCom = "COM";
  if (rest.substr(0, kCom.size()) != kCom) return std::nullopt;
  rest.remove_prefix(kCom.size());
  // Nine digits at most keep the sum below within an int: 999999999 fits, while ten digits could
  // overflow. Leading zeros pass, so "COM007" gives 7.
  if (rest.empty() || rest.size() > 9) return std::nullopt;
  int number = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::vector<std::string> PortNamespace::ListPortNames(const std::string& folder) const {
  std::vector<std::string> names;
  std::set<int> listed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [number, path] : aliases_) {
      names.push_back("COM" + std::to_string(number));
      listed.insert(number);
    }
  }
  for (const int number : SystemPortNumbers(folder)) {
    // insert reports false for a number already listed. With an alias for 3 and system ports 3 and
    // 5, the result is COM3, COM5.
    if (listed.insert(number).second) names.push_back("COM" + std::to_string(number));
  }
  return names;
}

}  // namespace quenlo
