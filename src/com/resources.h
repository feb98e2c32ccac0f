// The module's resources: strings, bitmaps, dialogs and the version block, by the numbers that
// registration, the identity operations and the dialogs use.
#pragma once

#include <cstdint>
#include <string>

#include "framework/dc.h"
#include "framework/dialog.h"
#include "framework/olefactory.h"

namespace quenlo {

// Strings.
constexpr UINT IDS_QUENLO = 1;      // the control's user type name
constexpr UINT IDS_QUENLO_PPG = 2;  // the property page's type name
constexpr UINT IDS_QUENLO_PPG_CAPTION = 200;
// Bitmaps.
constexpr UINT IDB_QUENLO = 1;  // the toolbox image
constexpr UINT IDB_LOGO = 202;  // the design-time picture
// Dialogs.
constexpr UINT IDD_ABOUTBOX_QUENLO = 1;
constexpr UINT IDD_PROPPAGE_QUENLO = 200;
// The language of the resources: UK English.
constexpr uint16_t RESOURCE_LANGUAGE = 2057;

// The design-time size in pixels: bitmap 202's.
constexpr int32_t DESIGN_WIDTH = 127;
constexpr int32_t DESIGN_HEIGHT = 33;

const Bitmap& Bitmap202();
const Bitmap& Bitmap1();

// The module's icon: a 32 × 32 and a 16 × 16 image of 16 colours.
constexpr UINT IDI_QUENLO = 1;
struct IconResource {
  Bitmap large;
  Bitmap small;
};
const IconResource& ModuleIcon();

// The version block.
struct VersionInfo {
  uint16_t file_version[4];
  uint16_t product_version[4];
  const char* file_description;
  const char* product_name;
  const char* company_name;
  const char* legal_copyright;
  const char* original_filename;
  uint16_t translation_language;
  uint16_t translation_codepage;
  bool is_dll;
};
const VersionInfo& ModuleVersionInfo();

// The module's resources, as the framework looks them up.
const ResourceSet& ModuleResources();

}  // namespace quenlo
