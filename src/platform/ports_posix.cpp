// Port numbers to Linux tty paths: three fixed blocks of 32 and host-registered aliases.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <memory>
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

// The port number of a tty name in the table ("ttyUSB3" -> 36), or nothing.
std::optional<int> NumberFromTtyName(std::string_view name) {
  for (const Block& b : kBlocks) {
    if (name.size() <= b.prefix.size() || name.substr(0, b.prefix.size()) != b.prefix) continue;
    const std::string_view index = name.substr(b.prefix.size());
    // "ttyS01" is not a kernel name; refuse leading zeros so each port has one name.
    if (index.size() > 2 || (index.size() > 1 && index[0] == '0')) continue;
    int k = 0;
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), k);
    if (error != std::errc() || end != index.data() + index.size()) continue;
    if (k >= 0 && k < kPortsPerBlock) return b.first_number + k;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PortNamespace::SystemPathFor(int number) {
  for (const Block& b : kBlocks) {
    if (number >= b.first_number && number < b.first_number + kPortsPerBlock) {
      return "/dev/" + std::string(b.prefix) + std::to_string(number - b.first_number);
    }
  }
  return std::nullopt;
}

std::vector<std::string> PortNamespace::ListPortNames() const {
  return ListPortNames("/sys/class/tty");
}

// The ttys under the folder that have a device behind them, in directory order.
std::vector<int> PortNamespace::SystemPortNumbers(const std::string& sys_class_tty) {
  std::vector<int> numbers;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sys_class_tty.c_str()), closedir);
  if (!dir) return numbers;
  while (const dirent* entry = readdir(dir.get())) {
    const std::optional<int> number = NumberFromTtyName(entry->d_name);
    if (!number) continue;
    // Virtual consoles and the like have no device behind them; real ports do.
    struct stat st {};
    const std::string device = sys_class_tty + "/" + entry->d_name + "/device";
    if (lstat(device.c_str(), &st) != 0) continue;
    numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace quenlo
