// The glyphs of the dialog font (framework/dialog_font.cpp), for the device context and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

struct GlyphArt {
  char32_t code;
  const char* rows;  // '#' ink, '.' paper, '|' between rows
};

struct Glyph {
  char32_t code = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<bool> bits;  // row by row
  bool Ink(int32_t x, int32_t y) const {
    return bits[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

struct Font {
  std::vector<Glyph> glyphs;
  Glyph missing;
  int32_t top_padding = 0;  // rows between the line's top and the cap line
  int32_t line_height = 0;
  const Glyph& Find(char32_t code) const;
};

std::span<const GlyphArt> DialogFontArt();

}  // namespace quenlo
