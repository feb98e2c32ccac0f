// UTF-8 decoding for text that is drawn or shown: lenient, as a display must be; a stray byte
// becomes U+FFFD and a sequence cut short at the end keeps what it had.
#include "platform/utf8.h"

namespace quenlo {

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t code = b;
    if (b >= 0xF0) {
      extra = 3;
      code = b & 0x07;
    } else if (b >= 0xE0) {
      extra = 2;
      code = b & 0x0F;
    } else if (b >= 0xC0) {
      extra = 1;
      code = b & 0x1F;
    } else if (b >= 0x80) {
      code = U'\uFFFD';
    }
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    out.push_back(code);
  }
  return out;
}

}  // namespace quenlo
