// ComPortList: the numbers of the serial ports the system knows, in the system's order.
#include <cerrno>
#include <cstdlib>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"

namespace quenlo {

namespace {
constexpr int MIN_PORT = 1;
constexpr int MAX_PORT = 32766;
// Names or data longer than this end the list, as the system's enumeration buffers would.
constexpr size_t NAME_BUFFER = 256;

// "COM", blanks, a decimal integer, anything after it ignored ("COM%d"). strtol saturates where
// scanf would overflow.
bool ParseComName(const std::string& name, long& out) {
  if (name.compare(0, 3, "COM") != 0) return false;
  const char* p = name.c_str() + 3;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(p, &end, 10);
  return end != p && errno == 0;
}
}  // namespace

Variant CQuenloCtrl::ComPortListFromNames(const std::vector<std::string>& names) {
  std::vector<int32_t> numbers;
  for (const std::string& name : names) {
    if (name.size() >= NAME_BUFFER) break;
    long n = 0;
    if (ParseComName(name, n) && n >= MIN_PORT && n <= MAX_PORT) {
      numbers.push_back(static_cast<int32_t>(n));
    }
  }
  if (numbers.empty()) return Variant();
  SafeArray array(VT_VARIANT, 0, static_cast<uint32_t>(numbers.size()));
  for (uint32_t i = 0; i < numbers.size(); ++i) {
    array.VariantAt(i) = Variant::I2(static_cast<int16_t>(numbers[i]));
  }
  return Variant::Array(std::move(array));
}

Variant CQuenloCtrl::GetComPortList() const {
  return ComPortListFromNames(PortNamespace::Instance().ListPortNames());
}

}  // namespace quenlo
