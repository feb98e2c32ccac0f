// The module's strings, dialogs and version block. Dialog geometry is in dialog units; the
// texts are UTF-8.
#include "com/resources.h"

namespace quenlo {

namespace {

// Keeps the module's strings, dialog templates and version block as data built into the program.
// ModuleResources hands out a set of three lookup functions, for strings, bitmaps and dialogs, and
// each answers null to a number it does not know, so callers must test the result. What the
// lookups return stays owned by the module and must not be freed.
constexpr const char* kTypeName = "Morvane I\u00B2C Control";
constexpr const char* kPageTypeName = "I\u00B2C Control Property Page";
constexpr const char* kPageCaption = "General";

// Sets just the fields shared by the items here; the rest keep the defaults of DialogItem, so a
// picture's bitmap and sunken edge are set afterwards by the caller.
DialogItem Item(DialogItem::Kind kind, int id, int16_t x, int16_t y, int16_t cx, int16_t cy,
                std::string text) {
  DialogItem item;
  item.kind = kind;
  item.id = id;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  item.text = std::move(text);
  return item;
}

DialogTemplate AboutBoxDialog() {
  DialogTemplate d;
  d.id = IDD_ABOUTBOX_QUENLO;
  d.popup = d.caption = d.sysmenu = d.modal_frame = true;
  d.x = 34;
  d.y = 22;
  d.cx = 217;
  d.cy = 69;
  d.font_name = "MS Sans Serif";
  d.point_size = 8;
  d.caption_text = "About Morvane I\u00B2C Control";
  using K = DialogItem::Kind;
  d.items.push_back(
      Item(K::Static, IDC_STATIC, 103, 11, 66, 18, "I\u00B2C Control, \nVersion 2.4.1.0"));
  d.items.push_back(
      Item(K::Static, IDC_STATIC, 36, 40, 170, 8, "\u00A9 Morvane. All rights reserved."));
  d.items.push_back(Item(K::DefPushButton, IDOK, 178, 7, 32, 14, "OK"));
  d.items.push_back(Item(K::Static, IDC_STATIC, 36, 49, 170, 8, "www.morvane.example"));
  DialogItem picture = Item(K::Picture, IDC_STATIC, 7, 7, 119, 38, "");
  picture.bitmap = IDB_LOGO;
  picture.sunken = true;
  d.items.push_back(picture);
  return d;
}

// A child dialog without a caption: it is shown inside a parent window, and the tab's title is the
// separate string 200.
DialogTemplate PropertyPageDialog() {
  DialogTemplate d;
  d.id = IDD_PROPPAGE_QUENLO;
  d.child = true;
  d.cx = 250;
  d.cy = 62;
  d.font_name = "MS Sans Serif";
  d.point_size = 8;
  d.items.push_back(Item(DialogItem::Kind::Static, IDC_STATIC, 7, 25, 229, 16,
                         "No Properties via this Dialog Box yet....."));
  return d;
}

// Numbers are unique only within one kind of resource: 1 is a string, a bitmap and a dialog, and
// 200 is both a string and a dialog.
const char* String(UINT id) {
  switch (id) {
    case IDS_QUENLO:
      return kTypeName;
    case IDS_QUENLO_PPG:
      return kPageTypeName;
    case IDS_QUENLO_PPG_CAPTION:
      return kPageCaption;
    default:
      return nullptr;
  }
}

const Bitmap* BitmapResource(UINT id) {
  switch (id) {
    case IDB_QUENLO:
      return &Bitmap1();
    case IDB_LOGO:
      return &Bitmap202();
    default:
      return nullptr;
  }
}

const DialogTemplate* Dialog(UINT id) {
  // Both templates are built on the first call, whichever is asked for, and the returned pointers
  // stay valid afterwards.
  static const DialogTemplate about = AboutBoxDialog();
  static const DialogTemplate page = PropertyPageDialog();
  switch (id) {
    case IDD_ABOUTBOX_QUENLO:
      return &about;
    case IDD_PROPPAGE_QUENLO:
      return &page;
    default:
      return nullptr;
  }
}

constexpr ResourceSet kResources = {String, BitmapResource, Dialog};

// The values are matched to the fields of VersionInfo by position. The About box repeats the
// version as text, so a new version number has to be entered there as well.
constexpr VersionInfo kVersion = {
    {2, 4, 1, 0},
    {2, 4, 1, 0},
    "I\u00B2C ActiveX Control",
    "Morvane I\u00B2C Control",
    "Morvane",
    "\u00A9 Morvane. All rights reserved.",
    "libquenlo.so",
    0x0409,
    0x04B0,
    true,
};

}  // namespace

const ResourceSet& ModuleResources() {
  return kResources;
}

const VersionInfo& ModuleVersionInfo() {
  return kVersion;
}

}  // namespace quenlo
