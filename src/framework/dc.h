// Drawing: points, sizes and rectangles, colours, 16-colour bitmaps, an image of 24-bit pixels,
// and the device context that paints into one. A window on the screen shows such an image; a
// test looks at it pixel by pixel.
//
// A device context has the logical resolution of the screen, 96 pixels per inch unless the host
// says otherwise, which is what HIMETRIC sizes (hundredths of a millimetre) are converted with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quenlo {

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const POINT&) const = default;
};

struct SIZE {
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const SIZE&) const = default;
};

struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const RECT&) const = default;
};

// 0x00BBGGRR, as the drawing functions of the original platform take it.
using COLORREF = uint32_t;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) {
  return static_cast<uint8_t>(c & 0xFF);
}
constexpr uint8_t GetGValue(COLORREF c) {
  return static_cast<uint8_t>((c >> 8) & 0xFF);
}
constexpr uint8_t GetBValue(COLORREF c) {
  return static_cast<uint8_t>((c >> 16) & 0xFF);
}

// A bitmap resource: width × height pixels, each an index into a palette of up to 16 colours.
struct Bitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<COLORREF> palette;
  std::vector<uint8_t> pixels;  // row by row from the top
  COLORREF At(int32_t x, int32_t y) const {
    return palette[pixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                          static_cast<size_t>(x)]];
  }
};

// Pixels as COLORREF, row by row from the top.
class Image {
 public:
  Image() = default;
  Image(int32_t width, int32_t height, COLORREF fill = RGB(255, 255, 255));
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  COLORREF At(int32_t x, int32_t y) const { return pixels_[Index(x, y)]; }
  void Set(int32_t x, int32_t y, COLORREF c) { pixels_[Index(x, y)] = c; }
  const std::vector<COLORREF>& Pixels() const { return pixels_; }
  bool operator==(const Image&) const = default;

 private:
  size_t Index(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<COLORREF> pixels_;
};

// The screen's logical resolution in pixels per inch; 96 unless a host sets another.
int32_t ScreenLogicalDpi();
void SetScreenLogicalDpi(int32_t dpi);

// The text font of dialogs: a bitmap font of our own, 13 pixels a line.
struct Font;
const Font& DialogFont();
int32_t TextWidth(const Font& font, std::string_view utf8);
int32_t LineHeight(const Font& font);

// DrawText's layout flags.
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_VCENTER = 0x4;
constexpr uint32_t DT_SINGLELINE = 0x20;

constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

// A device context drawing into an image, clipped to it (and to a clip rectangle, if set).
class CDC {
 public:
  explicit CDC(Image& target);
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  // A memory device context compatible with the screen, drawing into a 1 × 1 image of its own.
  static CDC CreateCompatibleDC();

  Image& Target() { return *target_; }
  int GetDeviceCaps(int index) const;
  void SetClip(const RECT& clip);

  void FillSolidRect(const RECT& r, COLORREF color);
  // A one-pixel frame: top and left in one colour, bottom and right in the other.
  void Draw3dRect(const RECT& r, COLORREF top_left, COLORREF bottom_right);
  void SetPixel(int32_t x, int32_t y, COLORREF color);
  // The bitmap's src part stretched (nearest pixel) onto dst.
  void StretchBlt(const RECT& dst, const Bitmap& bitmap, const RECT& src);
  // One line of text from its top-left corner; its width.
  int32_t TextOut(int32_t x, int32_t y, std::string_view utf8, COLORREF color,
                  const Font& font = DialogFont());
  // Text broken at '\n' and at spaces to fit r, each line placed by flags.
  void DrawText(std::string_view utf8, const RECT& r, uint32_t flags, COLORREF color,
                const Font& font = DialogFont());

  // Device pixels to HIMETRIC and back, at this context's resolution, rounded to nearest.
  void DPtoHIMETRIC(SIZE* size) const;
  void HIMETRICtoDP(SIZE* size) const;

 private:
  struct Memory {};
  explicit CDC(Memory);
  Image* target_;
  Image own_;
  RECT clip_;
  int32_t dpi_;
};

// A picture made from a bitmap; the bitmap keeps ownership of its pixels and must outlive it.
class CPictureHolder {
 public:
  bool CreateFromBitmap(const Bitmap* bitmap);
  // The picture's own bounds (a part of the bitmap) stretched onto bounds.
  void Render(CDC* dc, const RECT& bounds, const RECT& own_bounds) const;

 private:
  const Bitmap* bitmap_ = nullptr;
};

}  // namespace quenlo
