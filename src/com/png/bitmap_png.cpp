// PNG through libpng's simplified interface: a colour-mapped image keeps the bitmap's palette,
// so the file is as small and exact as the resource.
#include "bitmap_png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace quenlo {

std::string WriteBitmapPng(const Bitmap& bitmap, const std::string& path, int scale) {
  // A pixel is a one-byte palette index, hence the limit of 256 colours.
  if (scale < 1 || bitmap.width <= 0 || bitmap.height <= 0 || bitmap.palette.empty() ||
      bitmap.palette.size() > 256) {
    return path + ": nothing to write";
  }
  png_image image;
  // libpng requires its control structure zeroed before the version is set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width * scale);
  image.height = static_cast<png_uint_32>(bitmap.height * scale);
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(bitmap.palette.size());

  // Colours keep the palette's order, so the bitmap's pixel values serve unchanged as indices.
  std::vector<png_byte> colormap;
  for (COLORREF c : bitmap.palette) {
    colormap.push_back(GetRValue(c));
    colormap.push_back(GetGValue(c));
    colormap.push_back(GetBValue(c));
  }
  std::vector<png_byte> pixels;
  pixels.reserve(static_cast<size_t>(image.width) * image.height);
  // Integer division repeats each source pixel: at scale 2 and width 16, output (5, 3) reads
  // source (2, 1), index 18.
  for (int32_t y = 0; y < bitmap.height * scale; ++y) {
    for (int32_t x = 0; x < bitmap.width * scale; ++x) {
      pixels.push_back(
          bitmap.pixels[static_cast<size_t>(y / scale) * static_cast<size_t>(bitmap.width) +
                        static_cast<size_t>(x / scale)]);
    }
  }
  // The zero stride stands for rows packed without padding, as the loop built them.
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, colormap.data()) == 0) {
    return path + ": " + image.message;
  }
  return "";
}

std::string ReadPngImage(const std::string& path, Image& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    return path + ": " + image.message;
  }
  // The format must be set before the buffer is sized, as PNG_IMAGE_SIZE depends on it: three
  // bytes a pixel here.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
    const std::string why = path + ": " + image.message;
    png_image_free(&image);
    return why;
  }
  // Assigned only after a complete read, so a failure leaves the caller's image alone.
  out = Image(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
  size_t i = 0;
  for (int32_t y = 0; y < out.Height(); ++y) {
    for (int32_t x = 0; x < out.Width(); ++x, i += 3)
      out.Set(x, y, RGB(rgb[i], rgb[i + 1], rgb[i + 2]));
  }
  return "";
}

}  // namespace quenlo
