// Port numbers to Linux tty paths: three fixed blocks of 32 and host-registered aliases.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <set>
#include <string_view>

#include "platform/ports.h"

namespace quenlo {

namespace {

constexpr int kPortsPerBlock = 32;

struct Block {
  std::string_view prefix;  // the tty name without its index
  int first_number;         // the port number of index 0
};

constexpr std::array<Block, 3> kBlocks = {{
    {"ttyS", 1},
    {"ttyUSB", 33},
    {"ttyACM", 65},
}};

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

// The port number of a tty name in the table ("ttyUSB3" -> 36), or nothing.
std::optional<int> NumberFromTtyName(std::string_view name) {
  for (const Block& b : kBlocks) {
    if (name.size() <= b.prefix.size() || name.substr(0, b.prefix.size()) != b.prefix) continue;
    const std::string_view index = name.substr(b.prefix.size());
    if (!AllDigits(index)) continue;
    // "ttyS01" is not a kernel name; refuse leading zeros so each port has one name.
    if (index.size() > 1 && index[0] == '0') continue;
    const int k = ParseDigits(index);
    if (k < kPortsPerBlock) return b.first_number + k;
  }
  return std::nullopt;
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
  for (const Block& b : kBlocks) {
    if (number >= b.first_number && number < b.first_number + kPortsPerBlock) {
      return "/dev/" + std::string(b.prefix) + std::to_string(number - b.first_number);
    }
  }
  return std::nullopt;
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
  return ListPortNames("/sys/class/tty");
}

std::vector<std::string> PortNamespace::ListPortNames(const std::string& sys_class_tty) const {
  std::vector<std::string> names;
  std::set<int> listed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [number, path] : aliases_) {
      names.push_back("COM" + std::to_string(number));
      listed.insert(number);
    }
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sys_class_tty.c_str()), closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::optional<int> number = NumberFromTtyName(entry->d_name);
    if (!number || listed.count(*number) != 0) continue;
    // Virtual consoles and the like have no device behind them; real ports do.
    struct stat st {};
    const std::string device = sys_class_tty + "/" + entry->d_name + "/device";
    if (lstat(device.c_str(), &st) != 0) continue;
    names.push_back("COM" + std::to_string(*number));
    listed.insert(*number);
  }
  return names;
}

}  // namespace quenlo
