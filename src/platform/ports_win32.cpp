// Port numbers to Windows device names: COMn is \\.\COMn, and the ports that exist are those
// the serial drivers list under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Aliases that a host
// registers take precedence, as on the other platforms.
#include <set>
#include <string_view>

#include "platform/ports.h"

#include <windows.h>

namespace quenlo {

namespace {

// The highest port number the system names.
constexpr int kHighestPort = 255;

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int ParseDigits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The port numbers in the system's list, in its order.
std::vector<int> SystemPorts() {
  std::vector<int> numbers;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return numbers;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = sizeof name / sizeof name[0];
    wchar_t data[64];
    DWORD data_size = sizeof data;
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, index, name, &name_size, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    std::string text;
    for (DWORD i = 0; i < data_size / sizeof(wchar_t) && data[i] != L'\0'; ++i) {
      text.push_back(data[i] < 0x80 ? static_cast<char>(data[i]) : '?');
    }
    const std::optional<int> number = PortNamespace::NumberFromName(text);
    if (number && *number >= 1 && *number <= kHighestPort) numbers.push_back(*number);
  }
  RegCloseKey(key);
  return numbers;
}

}  // namespace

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

std::optional<std::string> PortNamespace::PathFor(int number) const {
  {
    std::lock_guard lock(mutex_);
    const auto it = aliases_.find(number);
    if (it != aliases_.end()) return it->second;
  }
  if (number < 1 || number > kHighestPort) return std::nullopt;
  return "\\\\.\\COM" + std::to_string(number);
}

std::optional<int> PortNamespace::NumberFromName(const std::string& name) {
  std::string_view rest = name;
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (rest.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    rest.remove_prefix(kDevicePrefix.size());
  constexpr std::string_view kCom = "COM";
  if (rest.substr(0, kCom.size()) != kCom) return std::nullopt;
  rest.remove_prefix(kCom.size());
  if (!AllDigits(rest)) return std::nullopt;
  return ParseDigits(rest);
}

std::vector<std::string> PortNamespace::ListPortNames() const {
  return ListPortNames("");
}

// The folder argument is the other platforms' device list; here the system's list is used.
std::vector<std::string> PortNamespace::ListPortNames(const std::string& /*sys_class_tty*/) const {
  std::vector<std::string> names;
  std::set<int> listed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [number, path] : aliases_) {
      names.push_back("COM" + std::to_string(number));
      listed.insert(number);
    }
  }
  for (const int number : SystemPorts()) {
    if (!listed.insert(number).second) continue;
    names.push_back("COM" + std::to_string(number));
  }
  return names;
}

}  // namespace quenlo
