// The control's appearance without a display: its size on the container at design time and at
// run time, its drawing, the two bitmaps and their PNG files, the dialog font, and the layout
// of the about box and the property frame.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bitmap_png.h"
#include "com/resources.h"
#include "control/quenlo_ctrl.h"
#include "framework/dialog.h"
#include "framework/dialog_font.h"
#include "support/site.h"

namespace quenlo {
namespace {

using testing::Site;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kDarkGreen = RGB(0, 128, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
// A colour that Bitmap202 does not contain, so a pixel the control left alone can be told from one
// it drew.
constexpr COLORREF kBackground = RGB(1, 2, 3);

// HIMETRIC has 2540 units to the inch: 127 pixels at 96 per inch are 127 * 2540 / 96 = 3360.2,
// taken as 3360. At 120 per inch the height is 33 * 2540 / 120 = 698.5 and must come out as 699,
// so the case also pins the rounding.
TEST(Appearance, ExtentIsBitmap202AtDesignTimeAndNothingAtRunTime) {
  const struct {
    bool user_mode;
    int32_t dpi;
    SIZE expected;  // HIMETRIC
  } cases[] = {
      {false, 96, {3360, 873}},  // 127 × 33 pixels at 96 per inch
      {false, 120, {2688, 699}},
      {true, 96, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user_mode) + " at " + std::to_string(c.dpi));
    SetScreenLogicalDpi(c.dpi);
    Site site(c.user_mode);
    CQuenloCtrl ctrl;
    ctrl.SetClientSite(&site);
    // Whatever the container proposes is replaced.
    SIZE proposed{300 * 2540 / 96, 100 * 2540 / 96};
    // The size goes in and out through the same pointer: 7937 × 2645 is proposed, and the
    // control's own extent must stand there afterwards, the same one GetExtent reports.
    EXPECT_TRUE(ctrl.SetExtent(&proposed));
    EXPECT_EQ(proposed, c.expected);
    EXPECT_EQ(ctrl.GetExtent(), c.expected);
    ctrl.SetClientSite(nullptr);
  }
  // The resolution outlives the controls, so it is put back for the tests that follow. The loop
  // uses EXPECT, not ASSERT, and so reaches this line after a mismatch too.
  SetScreenLogicalDpi(96);
}

TEST(Appearance, DesignTimeDrawsBitmap202StretchedToTheBounds) {
  Site site(false);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  const Bitmap& b = Bitmap202();
  // At its own size, offset in a larger image: the bitmap exactly, nothing around it.
  Image image(140, 40, kBackground);
  CDC dc(image);
  // Right and bottom are exclusive: the bitmap covers x 5 to 131 and y 3 to 35, so image pixel
  // (131, 35) must be bitmap pixel (126, 32).
  ctrl.Draw(dc, RECT{5, 3, 5 + 127, 3 + 33});
  for (int32_t y = 0; y < image.Height(); ++y) {
    for (int32_t x = 0; x < image.Width(); ++x) {
      const bool inside = x >= 5 && x < 132 && y >= 3 && y < 36;
      // ASSERT ends the test at the first wrong pixel, whose position is printed, instead of
      // reporting thousands of them.
      ASSERT_EQ(image.At(x, y), inside ? b.At(x - 5, y - 3) : kBackground) << x << "," << y;
    }
  }
  // Twice the size: each pixel doubled.
  Image doubled(254, 66, kBackground);
  CDC dc2(doubled);
  ctrl.Draw(dc2, RECT{0, 0, 254, 66});
  for (int32_t y = 0; y < 66; ++y) {
    // Integer division maps each 2 × 2 block to one source pixel: (252, 64) to (253, 65) all come
    // from (126, 32). Blending between neighbours would fail here.
    for (int32_t x = 0; x < 254; ++x) ASSERT_EQ(doubled.At(x, y), b.At(x / 2, y / 2));
  }
  ctrl.SetClientSite(nullptr);
}

// The bounds passed to Draw are the full design size, so the untouched image shows that the site's
// user mode suppresses the drawing, not an empty rectangle.
TEST(Appearance, RunTimeDrawsNothingAndKeepsNoRoom) {
  Site site(true);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  Image image(130, 40, kBackground);
  CDC dc(image);
  ctrl.Draw(dc, RECT{0, 0, 127, 33});
  EXPECT_EQ(image, Image(130, 40, kBackground));
  EXPECT_EQ(ctrl.GetExtent(), (SIZE{0, 0}));
  ctrl.SetClientSite(nullptr);
}

TEST(Appearance, Bitmap202IsTheNameInDarkGreenAboveTheTextInRedOnWhite) {
  const Bitmap& b = Bitmap202();
  EXPECT_EQ(b.width, 127);
  EXPECT_EQ(b.height, 33);
  // The constants are checked beside the literal sizes, so changing the bitmap or the constants
  // alone fails.
  EXPECT_EQ(b.width, DESIGN_WIDTH);
  EXPECT_EQ(b.height, DESIGN_HEIGHT);
  EXPECT_EQ(b.palette.size(), 16u);
  // Both start outside the image, and y grows downwards: the lowest green row is the largest y.
  // Were a colour absent, its start value would still satisfy the order check below (-1 < 33),
  // which is why the pixels are counted as well.
  int32_t lowest_green = -1;
  int32_t highest_red = b.height;
  int greens = 0;
  int reds = 0;
  for (int32_t y = 0; y < b.height; ++y) {
    for (int32_t x = 0; x < b.width; ++x) {
      const COLORREF c = b.At(x, y);
      ASSERT_TRUE(c == kWhite || c == kDarkGreen || c == kRed) << x << "," << y;
      if (c == kDarkGreen) {
        lowest_green = std::max(lowest_green, y);
        ++greens;
      }
      if (c == kRed) {
        highest_red = std::min(highest_red, y);
        ++reds;
      }
    }
  }
  EXPECT_GT(greens, 300);
  EXPECT_GT(reds, 150);
  EXPECT_LT(lowest_green, highest_red);
  // White all round the edge.
  for (int32_t x = 0; x < b.width; ++x) {
    EXPECT_EQ(b.At(x, 0), kWhite);
    EXPECT_EQ(b.At(x, b.height - 1), kWhite);
  }
}

TEST(Appearance, Bitmap1IsTheSmallToolboxImage) {
  const Bitmap& b = Bitmap1();
  EXPECT_EQ(b.width, 16);
  EXPECT_EQ(b.height, 15);
  EXPECT_EQ(b.palette.size(), 16u);
  std::set<COLORREF> colours;
  for (int32_t y = 0; y < b.height; ++y) {
    for (int32_t x = 0; x < b.width; ++x) colours.insert(b.At(x, y));
  }
  // At least two colours means the image is not blank; sixteen is the size of its palette.
  EXPECT_GE(colours.size(), 2u);
  EXPECT_LE(colours.size(), 16u);
}

TEST(Appearance, TheIconHasA32And16PixelImageOf16Colours) {
  const IconResource& icon = ModuleIcon();
  EXPECT_EQ(icon.large.width, 32);
  EXPECT_EQ(icon.large.height, 32);
  EXPECT_EQ(icon.small.width, 16);
  EXPECT_EQ(icon.small.height, 16);
  for (const Bitmap* b : {&icon.large, &icon.small}) {
    EXPECT_EQ(b->palette.size(), 16u);
    // One byte per pixel with no padding between rows. Each byte is an index into the palette, so
    // it has to stay below 16.
    EXPECT_EQ(b->pixels.size(), static_cast<size_t>(b->width * b->height));
    for (uint8_t p : b->pixels) ASSERT_LT(p, 16);
  }
  // The small image is the toolbox bitmap with a row of silver below it.
  for (int32_t y = 0; y < 15; ++y) {
    // At gives colours, not palette indexes, so the two palettes may list their colours in a
    // different order.
    for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(icon.small.At(x, y), Bitmap1().At(x, y));
  }
}

TEST(Appearance, BitmapsWriteAsPngFilesAndTheDocsCopyIsCurrent) {
  const std::string dir = ::testing::TempDir();
  for (const auto& [name, bitmap] : {std::pair{"202", &Bitmap202()}, std::pair{"1", &Bitmap1()}}) {
    SCOPED_TRACE(name);
    for (int scale : {1, 3}) {
      const std::string path = dir + "/bitmap" + name + "-" + std::to_string(scale) + ".png";
      // An empty string means success; otherwise the text is the reason, which the failed
      // assertion then prints.
      ASSERT_EQ(WriteBitmapPng(*bitmap, path, scale), "");
      Image read;
      ASSERT_EQ(ReadPngImage(path, read), "");
      ASSERT_EQ(read.Width(), bitmap->width * scale);
      ASSERT_EQ(read.Height(), bitmap->height * scale);
      for (int32_t y = 0; y < read.Height(); ++y) {
        for (int32_t x = 0; x < read.Width(); ++x) {
          // At scale 3 the 127 × 33 bitmap becomes 381 × 99, and file pixel (380, 98) must equal
          // bitmap pixel (126, 32).
          ASSERT_EQ(read.At(x, y), bitmap->At(x / scale, y / scale));
        }
      }
    }
  }
  Image docs;
  // This reads the copy in the source tree, so a change to Bitmap202 fails here until
  // docs/bitmap202.png is written anew.
  ASSERT_EQ(ReadPngImage(std::string(QUENLO_SOURCE_DIR) + "/docs/bitmap202.png", docs), "");
  ASSERT_EQ(docs.Width(), 127);
  for (int32_t y = 0; y < docs.Height(); ++y) {
    for (int32_t x = 0; x < docs.Width(); ++x) ASSERT_EQ(docs.At(x, y), Bitmap202().At(x, y));
  }
  // A folder that does not exist has to come back as an error text, not pass as a written file.
  EXPECT_NE(WriteBitmapPng(Bitmap202(), dir + "/no/such/folder/x.png"), "");
}

// A glyph is one string, its rows parted by '|', with '#' for ink and '.' for paper. The first row
// sets the width the others must have. For "##|#." the width is 2, the rows start at 0 and 3, and
// the walk ends with height 2 once start is 6, past the string's size of 5.
TEST(DialogFont, EveryGlyphIsARectangleOfInkAndPaper) {
  std::set<char32_t> codes;
  for (const GlyphArt& art : DialogFontArt()) {
    SCOPED_TRACE(static_cast<uint32_t>(art.code));
    EXPECT_TRUE(codes.insert(art.code).second) << "drawn twice";
    const std::string rows = art.rows;
    size_t width = rows.find('|');
    if (width == std::string::npos) width = rows.size();
    size_t start = 0;
    int height = 0;
    // The comparison includes the string's end so that a trailing '|' counts as one more, empty
    // row, which then fails the width check.
    while (start <= rows.size()) {
      size_t end = rows.find('|', start);
      if (end == std::string::npos) end = rows.size();
      EXPECT_EQ(end - start, width) << "row " << height;
      for (size_t i = start; i < end; ++i) EXPECT_TRUE(rows[i] == '#' || rows[i] == '.');
      ++height;
      start = end + 1;
    }
    EXPECT_LE(height, 9);  // cap line to the lowest descender
  }
  // Printable ASCII, the superscript two and the copyright sign.
  for (char32_t c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(codes.count(c)) << static_cast<char>(c);
  EXPECT_TRUE(codes.count(U'\u00B2'));
  EXPECT_TRUE(codes.count(U'\u00A9'));
  EXPECT_EQ(LineHeight(DialogFont()), 13);
  // One blank column stands between glyphs and none after the last: "OK" is 11 pixels wide and
  // "I²C" is 13.
  EXPECT_EQ(TextWidth(DialogFont(), "OK"), 5 + 1 + 5);
  EXPECT_EQ(TextWidth(DialogFont(), "I\u00B2C"), 3 + 1 + 3 + 1 + 5);
}

TEST(DialogFont, TextIsDrawnInkOnlyAndBrokenToFit) {
  Image image(60, 40, kWhite);
  CDC dc(image);
  EXPECT_EQ(dc.TextOut(0, 0, "I", kRed), 3);
  // 'I' is three pixels wide at the cap line, two rows below the line's top.
  EXPECT_EQ(image.At(0, 2), kRed);
  // The top row of the 'I' is inked at both sides and the row below in the middle column alone;
  // the white pixels show that paper leaves the background as it was.
  EXPECT_EQ(image.At(2, 2), kRed);
  EXPECT_EQ(image.At(0, 3), kWhite);
  EXPECT_EQ(image.At(1, 3), kRed);
  EXPECT_EQ(image.At(0, 0), kWhite);
  // A line too long for its rectangle is broken at spaces; '\n' breaks too.
  Image two(60, 40, kWhite);
  CDC dc2(two);
  // The expected image is built with one TextOut per line, 13 pixels apart, the font's line
  // height. That "def" starts at x 0 shows that the space at the break is not carried to the next
  // line.
  dc2.DrawText("abc def\nx", RECT{0, 0, 25, 40}, DT_LEFT, kRed);
  Image expected(60, 40, kWhite);
  CDC dc3(expected);
  dc3.TextOut(0, 0, "abc", kRed);
  dc3.TextOut(0, 13, "def", kRed);
  dc3.TextOut(0, 26, "x", kRed);
  EXPECT_EQ(two, expected);
}

TEST(Dialogs, AboutBoxIsDialogOneWithItsItemsAndTexts) {
  const DialogTemplate* d = ModuleResources().dialog(IDD_ABOUTBOX_QUENLO);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->popup && d->caption && d->sysmenu && d->modal_frame);
  // Dialog units become pixels by 6/4 across and 13/8 down, rounded: width 217 gives 325.5, so
  // 326, and height 69 gives 112.1, so 112.
  EXPECT_EQ(RECT(DialogUnitsToPixels(d->x, d->y, d->cx, d->cy)),
            (RECT{51, 36, 51 + 326, 36 + 112}));
  EXPECT_EQ((std::vector<int16_t>{d->x, d->y, d->cx, d->cy}),
            (std::vector<int16_t>{34, 22, 217, 69}));
  EXPECT_EQ(d->font_name, "MS Sans Serif");
  EXPECT_EQ(d->point_size, 8);
  using K = DialogItem::Kind;
  const struct {
    K kind;
    int id;
    int16_t x, y, cx, cy;
    const char* text;
  } items[] = {
      {K::Static, IDC_STATIC, 103, 11, 66, 18, "I\u00B2C Control, \nVersion 2.4.1.0"},
      {K::Static, IDC_STATIC, 36, 40, 170, 8, nullptr},
      {K::DefPushButton, IDOK, 178, 7, 32, 14, "OK"},
      {K::Static, IDC_STATIC, 36, 49, 170, 8, nullptr},
      {K::Picture, IDC_STATIC, 7, 7, 119, 38, ""},
  };
  // ASSERT, because the loop indexes both lists by the same position. The order matters: the
  // static items share IDC_STATIC, so the id cannot tell them apart.
  ASSERT_EQ(d->items.size(), std::size(items));
  for (size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(i + 1);
    const DialogItem& item = d->items[i];
    EXPECT_EQ(item.kind, items[i].kind);
    EXPECT_EQ(item.id, items[i].id);
    EXPECT_EQ((std::vector<int16_t>{item.x, item.y, item.cx, item.cy}),
              (std::vector<int16_t>{items[i].x, items[i].y, items[i].cx, items[i].cy}));
    // A null text leaves the wording unchecked; the item's text must still fit its width.
    if (items[i].text != nullptr) {
      EXPECT_EQ(item.text, items[i].text);
    }
    // Every text fits its item in the dialog font.
    const RECT r = DialogUnitsToPixels(item.x, item.y, item.cx, item.cy);
    // Only the part before a line break is measured. Without a break, find gives npos and substr
    // takes the whole text.
    EXPECT_LE(TextWidth(DialogFont(), item.text.substr(0, item.text.find('\n'))), r.Width());
  }
  EXPECT_EQ(d->items[4].bitmap, IDB_LOGO);
  EXPECT_TRUE(d->items[4].sunken);
  EXPECT_EQ(d->caption_text, "About Morvane I\u00B2C Control");
}

TEST(Dialogs, TheRenderedAboutBoxShowsBitmap202InItsSunkenPicture) {
  const DialogTemplate& d = *ModuleResources().dialog(IDD_ABOUTBOX_QUENLO);
  const Image image = RenderDialog(d);
  EXPECT_EQ(image.Width(), 326);
  EXPECT_EQ(image.Height(), 112);
  const RECT picture = DialogUnitsToPixels(7, 7, 119, 38);
  for (int32_t y = 0; y < 33; ++y) {
    for (int32_t x = 0; x < 127; ++x) {
      // The sunken frame takes two pixels at the left and top. The item is larger than 127 × 33
      // pixels, so this also shows that the bitmap is drawn at its own size and not stretched.
      ASSERT_EQ(image.At(picture.left + 2 + x, picture.top + 2 + y), Bitmap202().At(x, y));
    }
  }
  EXPECT_EQ(image.At(picture.left, picture.top), COLOR_BTNSHADOW);
  // The OK button: a dark frame, as the default button has.
  const RECT ok = DialogUnitsToPixels(178, 7, 32, 14);
  EXPECT_EQ(image.At(ok.left, ok.top), COLOR_BTNTEXT);
  // ButtonAt answers with the id of the button under the point, or 0 where there is none, as in
  // the corner.
  EXPECT_EQ(LayOutDialog(d).ButtonAt(POINT{(ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2}),
            IDOK);
  EXPECT_EQ(LayOutDialog(d).ButtonAt(POINT{0, 0}), 0);
}

TEST(Dialogs, ThePropertyFrameShowsOnePageTitledGeneralWithOneLineAndNoFields) {
  const DialogTemplate* page = ModuleResources().dialog(IDD_PROPPAGE_QUENLO);
  ASSERT_NE(page, nullptr);
  // The page is a child without a caption of its own; its title is the string resource checked
  // below, which the frame shows on the tab.
  EXPECT_TRUE(page->child);
  EXPECT_FALSE(page->caption);
  EXPECT_EQ(page->cx, 250);
  EXPECT_EQ(page->cy, 62);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].text, "No Properties via this Dialog Box yet.....");
  EXPECT_EQ((std::vector<int16_t>{page->items[0].x, page->items[0].y, page->items[0].cx,
                                  page->items[0].cy}),
            (std::vector<int16_t>{7, 25, 229, 16}));
  EXPECT_STREQ(ModuleResources().string(IDS_QUENLO_PPG_CAPTION), "General");

  // The frame takes over the page's items: the tab comes first, then the page's single text, then
  // the two buttons. The checks below rely on that order, with the tab at index 0 and the text at
  // 1.
  const DialogTemplate frame = BuildPropertyFrame({PropertyPageView{"General", page}});
  std::vector<DialogItem::Kind> kinds;
  for (const DialogItem& item : frame.items) kinds.push_back(item.kind);
  using K = DialogItem::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Tab, K::Static, K::DefPushButton, K::PushButton}));
  EXPECT_EQ(frame.items[0].text, "General");
  EXPECT_EQ(frame.items[1].text, page->items[0].text);
  // The page's text where the page puts it, inside the tab's page area.
  const DialogLayout layout = LayOutDialog(frame);
  const RECT tab = layout.items[0].rect;
  const RECT text = layout.items[1].rect;
  // Left and top must be strictly greater, since the page area starts inside the tab's rectangle;
  // right and bottom may touch its edge.
  EXPECT_GT(text.left, tab.left);
  EXPECT_GT(text.top, tab.top);
  EXPECT_LE(text.right, tab.right);
  EXPECT_LE(text.bottom, tab.bottom);
}

}  // namespace
}  // namespace quenlo
