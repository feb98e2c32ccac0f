// Port numbers to Windows device names: COMn is \\.\COMn, and the ports that exist are those
// the serial drivers list under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Aliases that a host
// registers take precedence, as on the other platforms.
#include <string_view>

#include "platform/ports.h"

#include <windows.h>

namespace quenlo {

namespace {

// The highest port number the system names.
constexpr int kHighestPort = 255;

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

std::optional<std::string> PortNamespace::SystemPathFor(int number) {
  if (number < 1 || number > kHighestPort) return std::nullopt;
  return "\\\\.\\COM" + std::to_string(number);
}

std::vector<std::string> PortNamespace::ListPortNames() const {
  return ListPortNames("");
}

// The folder argument is the other platforms' device list; here the system's list is used.
std::vector<int> PortNamespace::SystemPortNumbers(const std::string& /*folder*/) {
  return SystemPorts();
}

}  // namespace quenlo
