// Error texts come from the C library; strerror_r keeps this safe to call from the receive
// thread while the window thread formats its own error.
#include <string.h>

#include "platform/errors.h"
#include "platform/socket.h"

namespace quenlo {

namespace {

// The two strerror_r flavours: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] std::string FromStrerror(char* result, const char* /*buf*/) {
  return result;
}
[[maybe_unused]] std::string FromStrerror(int result, const char* buf) {
  return result == 0 ? std::string(buf) : std::string();
}

}  // namespace

std::string ErrorText(ErrorCode code) {
  // Name lookups report through their own codes, not errno; ours has a text of its own.
  if (code == ERROR_HOST_NOT_FOUND) return "No such host is known";
  char buf[256] = {};
  std::string text = FromStrerror(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text;
}

}  // namespace quenlo
