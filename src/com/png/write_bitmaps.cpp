// Writes the module's bitmaps as PNG files: quenlo_bitmaps FOLDER [SCALE]
// gives FOLDER/bitmap202.png (the design-time picture) and FOLDER/bitmap1.png (the toolbox
// image), each pixel SCALE × SCALE (default 1).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bitmap_png.h"
#include "com/resources.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [SCALE]\n", argv[0]);
    return 2;
  }
  const int scale = argc == 3 ? std::atoi(argv[2]) : 1;
  if (scale < 1 || scale > 64) {
    std::fprintf(stderr, "%s: SCALE is a whole number from 1 to 64\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const struct {
    const char* name;
    const quenlo::Bitmap& bitmap;
  } bitmaps[] = {{"bitmap202.png", quenlo::Bitmap202()}, {"bitmap1.png", quenlo::Bitmap1()}};
  for (const auto& b : bitmaps) {
    const std::string error = quenlo::WriteBitmapPng(b.bitmap, folder + "/" + b.name, scale);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
    std::printf("%s/%s\n", folder.c_str(), b.name);
  }
  return 0;
}
