// The device context of images. Everything is clipped to the image and the clip rectangle, so
// callers may draw partly outside without checks of their own.
#include <algorithm>
#include <atomic>

#include "framework/dc.h"
#include "framework/dialog_font.h"
#include "platform/utf8.h"

namespace quenlo {

namespace {

// Draws pixels, rectangles, scaled bitmaps and wrapped text into an Image, and converts sizes
// between pixels and HIMETRIC. Drawing ends in target_->Set once clip_ has been applied, either by
// cutting the rectangle first or by testing the single pixel in SetPixel, which TextOut uses.
// SetClip keeps clip_ inside the target, so that one test also guards the image bounds. The
// resolution is shared by the process, but each context copies it when it is built.
constexpr int32_t kDefaultDpi = 96;
constexpr int64_t kHimetricPerInch = 2540;
std::atomic<int32_t> g_dpi{kDefaultDpi};

// a * b / c rounded to the nearest, halves away from zero.
int32_t MulDiv(int64_t a, int64_t b, int64_t c) {
  // The product is formed in 64 bits. Division truncates towards zero, so half the divisor is
  // added or, for negatives, subtracted: 100 pixels at 96 dpi give (254000 + 48) / 96 = 2646. c
  // must be positive.
  const int64_t p = a * b;
  const int64_t half = c / 2;
  return static_cast<int32_t>(p >= 0 ? (p + half) / c : (p - half) / c);
}

// Rectangles that do not meet give right < left or bottom < top: spans 0..10 and 20..30 become
// left 20, right 10. Loops from left to right then run zero times.
RECT Intersect(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

}  // namespace

int32_t ScreenLogicalDpi() {
  return g_dpi.load(std::memory_order_relaxed);
}

void SetScreenLogicalDpi(int32_t dpi) {
  // Zero or a negative value restores the default, so DPtoHIMETRIC does not divide by zero.
  g_dpi.store(dpi > 0 ? dpi : kDefaultDpi, std::memory_order_relaxed);
}

// Negative sizes become 0. The pixel count is taken from the clamped members, so these must stay
// declared before pixels_.
Image::Image(int32_t width, int32_t height, COLORREF fill)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), fill) {}

CDC::CDC(Image& target)
    : target_(&target), clip_{0, 0, target.Width(), target.Height()}, dpi_(ScreenLogicalDpi()) {}

CDC::CDC(Memory) : target_(&own_), own_(1, 1), clip_{0, 0, 1, 1}, dpi_(ScreenLogicalDpi()) {}

CDC CDC::CreateCompatibleDC() {
  // The context is built directly in the caller's object, without a copy or move, so target_ still
  // points at that object's own_.
  return CDC(Memory{});
}

int CDC::GetDeviceCaps(int index) const {
  return index == LOGPIXELSX || index == LOGPIXELSY ? dpi_ : 0;
}

// Replaces the clip rather than narrowing it; a caller that wants to narrow must intersect with
// the old one, as DrawText does.
void CDC::SetClip(const RECT& clip) {
  clip_ = Intersect(clip, RECT{0, 0, target_->Width(), target_->Height()});
}

void CDC::SetPixel(int32_t x, int32_t y, COLORREF color) {
  if (clip_.Contains(POINT{x, y})) target_->Set(x, y, color);
}

void CDC::FillSolidRect(const RECT& r, COLORREF color) {
  const RECT c = Intersect(r, clip_);
  for (int32_t y = c.top; y < c.bottom; ++y) {
    for (int32_t x = c.left; x < c.right; ++x) target_->Set(x, y, color);
  }
}

// Right and bottom are exclusive. The first two lines stop one pixel short, so the top right and
// bottom left corners take the bottom_right colour.
void CDC::Draw3dRect(const RECT& r, COLORREF top_left, COLORREF bottom_right) {
  if (r.IsEmpty()) return;
  FillSolidRect(RECT{r.left, r.top, r.right - 1, r.top + 1}, top_left);
  FillSolidRect(RECT{r.left, r.top, r.left + 1, r.bottom - 1}, top_left);
  FillSolidRect(RECT{r.left, r.bottom - 1, r.right, r.bottom}, bottom_right);
  FillSolidRect(RECT{r.right - 1, r.top, r.right, r.bottom}, bottom_right);
}

void CDC::StretchBlt(const RECT& dst, const Bitmap& bitmap, const RECT& src) {
  // Also keeps the divisions below from meeting a zero height or width.
  if (dst.IsEmpty() || src.IsEmpty()) return;
  const RECT c = Intersect(dst, clip_);
  // Offsets count from dst.top, not from the clipped top, so clipping does not shift the picture.
  // For 2 source rows on 4, row 1 takes 3 * 2 / 8 = 0 and row 2 takes 5 * 2 / 8 = 1.
  for (int32_t y = c.top; y < c.bottom; ++y) {
    // The centre of each destination pixel, mapped back into the source.
    const int64_t sy = src.top + (static_cast<int64_t>(y - dst.top) * 2 + 1) * src.Height() /
                                     (2 * static_cast<int64_t>(dst.Height()));
    // src may reach beyond the bitmap; the target keeps its pixels there.
    if (sy < 0 || sy >= bitmap.height) continue;
    for (int32_t x = c.left; x < c.right; ++x) {
      const int64_t sx = src.left + (static_cast<int64_t>(x - dst.left) * 2 + 1) * src.Width() /
                                        (2 * static_cast<int64_t>(dst.Width()));
      if (sx < 0 || sx >= bitmap.width) continue;
      target_->Set(x, y, bitmap.At(static_cast<int32_t>(sx), static_cast<int32_t>(sy)));
    }
  }
}

int32_t CDC::TextOut(int32_t x, int32_t y, std::string_view utf8, COLORREF color,
                     const Font& font) {
  const int32_t start = x;
  for (char32_t code : DecodeUtf8(utf8)) {
    const Glyph& g = font.Find(code);
    for (int32_t gy = 0; gy < g.height; ++gy) {
      for (int32_t gx = 0; gx < g.width; ++gx) {
        if (g.Ink(gx, gy)) SetPixel(x + gx, y + font.top_padding + gy, color);
      }
    }
    x += g.width + 1;
  }
  // The gap after the last glyph is not counted: widths 5 and 3 advance x by 10 and return 9.
  return x > start ? x - start - 1 : 0;
}

void CDC::DrawText(std::string_view utf8, const RECT& r, uint32_t flags, COLORREF color,
                   const Font& font) {
  // Lines: at '\n', and where the next word would pass the right edge.
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    lines.push_back(line);
    line.clear();
  };
  size_t i = 0;
  // The bound includes size() so that text ending in '\n' still gets its last, empty line, and
  // empty text gives one line.
  while (i <= utf8.size()) {
    const size_t end = std::min(utf8.find_first_of(" \n", i), utf8.size());
    const std::string_view word = utf8.substr(i, end - i);
    // Spaces at the start of a line vanish, because an empty line takes the word without a
    // separator; repeated spaces inside a line are kept.
    const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
    // A word too wide by itself is not split; it gets its own line and is clipped.
    if (!(flags & DT_SINGLELINE) && !line.empty() && TextWidth(font, candidate) > r.Width()) {
      flush();
      line = std::string(word);
    } else {
      line = candidate;
    }
    if (end >= utf8.size()) break;
    // With DT_SINGLELINE a newline merely separates words and is drawn as a space.
    if (utf8[end] == '\n' && !(flags & DT_SINGLELINE)) flush();
    i = end + 1;
  }
  flush();

  const int32_t height = font.line_height * static_cast<int32_t>(lines.size());
  int32_t y = r.top;
  // Text taller than r starts above it: height 30 in 20 gives -5, cutting both ends equally.
  if (flags & DT_VCENTER) y = r.top + (r.Height() - height) / 2;
  const RECT saved = clip_;
  SetClip(Intersect(r, saved));
  for (const std::string& text : lines) {
    // A trailing space before a break takes no room.
    std::string_view shown = text;
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    int32_t x = r.left;
    if (flags & DT_CENTER) x = r.left + (r.Width() - TextWidth(font, shown)) / 2;
    TextOut(x, y, shown, color, font);
    y += font.line_height;
  }
  clip_ = saved;
}

bool CPictureHolder::CreateFromBitmap(const Bitmap* bitmap) {
  // Only the address is kept, so the bitmap must outlive its use here. Null clears the picture and
  // returns false.
  bitmap_ = bitmap;
  return bitmap_ != nullptr;
}

void CPictureHolder::Render(CDC* dc, const RECT& bounds, const RECT& own_bounds) const {
  if (dc != nullptr && bitmap_ != nullptr) dc->StretchBlt(bounds, *bitmap_, own_bounds);
}

void CDC::DPtoHIMETRIC(SIZE* size) const {
  size->cx = MulDiv(size->cx, kHimetricPerInch, dpi_);
  size->cy = MulDiv(size->cy, kHimetricPerInch, dpi_);
}

void CDC::HIMETRICtoDP(SIZE* size) const {
  size->cx = MulDiv(size->cx, dpi_, kHimetricPerInch);
  size->cy = MulDiv(size->cy, dpi_, kHimetricPerInch);
}

}  // namespace quenlo
