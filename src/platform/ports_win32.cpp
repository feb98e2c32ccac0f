// Port numbers to Windows device names: COMn is \\.\COMn, and the ports that exist are those
// the serial drivers list under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. The user's aliases under
// HKCU (ports.h) come before both, and aliases that a host registers before those, as on the
// other platforms.
#include <algorithm>
#include <string_view>

#include "platform/ports.h"
#include "platform/rfc2217.h"
#include "platform/win32_text.h"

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

// ---- The user's aliases.
//
// Read each time a port is resolved or listed, so a value the user changes counts at the next
// opening without restarting the host. Only two forms are taken, the ones a port can be opened
// by: a URL of another machine's port and a device name. Anything else (a typing slip, a
// number, a path of a file) is left alone rather than opened, so the number keeps its meaning.

// Longest value read, in characters: a host name, a port and the scheme fit many times over.
constexpr DWORD kAliasChars = 1024;

bool UsableAlias(const std::string& text) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  return IsRemoteSerialUrl(text) || (text.size() > kDevicePrefix.size() &&
                                     text.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0);
}

// A REG_SZ's characters up to its first NUL (the system need not store one).
std::string ValueText(const wchar_t* data, DWORD bytes) {
  const std::wstring_view all(data, bytes / sizeof(wchar_t));
  return Utf8(all.substr(0, all.find(L'\0')));
}

HKEY OpenUserAliases() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(USER_PORT_ALIAS_KEY).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

std::optional<std::string> UserAlias(int number) {
  const HKEY key = OpenUserAliases();
  if (key == nullptr) return std::nullopt;
  std::wstring data(kAliasChars, L'\0');
  DWORD size = kAliasChars * sizeof(wchar_t);
  DWORD type = 0;
  const std::wstring name = L"COM" + std::to_wstring(number);
  const LONG r = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  std::string text = ValueText(data.data(), size);
  if (!UsableAlias(text)) return std::nullopt;
  return text;
}

// The numbers the user aliased to a usable value, ascending.
std::vector<int> UserAliasNumbers() {
  std::vector<int> numbers;
  const HKEY key = OpenUserAliases();
  if (key == nullptr) return numbers;
  std::wstring data(kAliasChars, L'\0');
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = sizeof name / sizeof name[0];
    DWORD size = kAliasChars * sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, index, name, &name_size, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ || !UsableAlias(ValueText(data.data(), size))) {
      continue;
    }
    // The registry finds "com41" for COM41, so the list reads it as that too.
    std::string text = Utf8(std::wstring_view(name, name_size));
    for (char& ch : text) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    const std::optional<int> number = PortNamespace::NumberFromName(text);
    if (number && *number >= 1 && *number <= kHighestPort) numbers.push_back(*number);
  }
  RegCloseKey(key);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

std::optional<std::string> PortNamespace::SystemPathFor(int number) {
  if (number < 1 || number > kHighestPort) return std::nullopt;
  if (std::optional<std::string> alias = UserAlias(number)) return alias;
  return "\\\\.\\COM" + std::to_string(number);
}

std::vector<std::string> PortNamespace::ListPortNames() const {
  return ListPortNames("");
}

// The folder argument is the other platforms' device list; here the system's list is used,
// after the user's aliases (ListPortNames lists a number once).
std::vector<int> PortNamespace::SystemPortNumbers(const std::string& /*folder*/) {
  std::vector<int> numbers = UserAliasNumbers();
  const std::vector<int> system = SystemPorts();
  numbers.insert(numbers.end(), system.begin(), system.end());
  return numbers;
}

}  // namespace quenlo
