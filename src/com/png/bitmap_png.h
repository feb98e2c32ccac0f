// The module's bitmaps as PNG files: a palette image with the bitmap's own 16 colours, each
// pixel optionally repeated scale × scale times. Kept apart from the library so that only what
// writes pictures links libpng.
#pragma once

#include <string>

#include "framework/dc.h"

namespace quenlo {

// "" on success, else why, naming the file.
std::string WriteBitmapPng(const Bitmap& bitmap, const std::string& path, int scale = 1);
// Reads any PNG as 24-bit pixels; "" on success.
std::string ReadPngImage(const std::string& path, Image& out);

}  // namespace quenlo
