// Dialogs: templates in dialog units as a module's resources describe them, their layout in
// pixels, their picture (painted by our own device context, so a test can compare a window on
// the screen with it pixel for pixel), modal display, and property pages.
//
// Dialog units are those of the dialog font: a quarter of its average character width (6
// pixels) across and an eighth of its height (13 pixels) down.
//
// A modal dialog runs its own loop on the calling thread until it is closed; the host's window,
// when given, goes on dispatching its messages and timers meanwhile, so a control's events keep
// coming while its about box is open. The window on the screen is a service of the platform
// (platform/modal_window.h); without a screen the call fails and says why.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/com.h"
#include "framework/dc.h"

namespace quenlo {

class Window;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_STATIC = -1;

struct DialogItem {
  enum class Kind : uint8_t { Static, Picture, DefPushButton, PushButton, Tab };
  Kind kind = Kind::Static;
  int id = IDC_STATIC;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string text;                      // UTF-8, '\n' breaks a line
  UINT bitmap = 0;                       // Picture: the bitmap resource
  bool sunken = false;
};

struct DialogTemplate {
  UINT id = 0;
  bool popup = false, caption = false, sysmenu = false, modal_frame = false, child = false;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string font_name;
  int point_size = 0;
  std::string caption_text;
  std::vector<DialogItem> items;
};

// The 3-D face colour of dialogs and buttons.
constexpr COLORREF COLOR_BTNFACE = RGB(212, 208, 200);
constexpr COLORREF COLOR_BTNHIGHLIGHT = RGB(255, 255, 255);
constexpr COLORREF COLOR_BTNSHADOW = RGB(128, 128, 128);
constexpr COLORREF COLOR_BTNTEXT = RGB(0, 0, 0);

RECT DialogUnitsToPixels(int16_t x, int16_t y, int16_t cx, int16_t cy);

struct DialogLayout {
  SIZE client;
  struct Item {
    const DialogItem* item;
    RECT rect;
  };
  std::vector<Item> items;
  // The push button at p, or 0.
  int ButtonAt(POINT p) const;
  const Item* Find(int id) const;
};
DialogLayout LayOutDialog(const DialogTemplate& dialog);
// The dialog's client area as it is shown; bitmaps come from the module's resources.
Image RenderDialog(const DialogTemplate& dialog);

struct ModalResult {
  bool shown = false;  // false: it could not be shown, and error says why
  int id = 0;          // the button that closed it; IDCANCEL for the window's close or Escape
  std::string error;
};
ModalResult RunModalDialog(const DialogTemplate& dialog, const std::string& title,
                           Window* host = nullptr);

// A property page as the frame shows it.
struct PropertyPageView {
  std::string caption;
  const DialogTemplate* dialog = nullptr;
};
// The property frame: a tab per page (the first shown), OK and Cancel.
DialogTemplate BuildPropertyFrame(const std::vector<PropertyPageView>& pages);
ModalResult RunPropertyFrame(const std::string& title, const std::vector<PropertyPageView>& pages,
                             Window* host = nullptr);

// The dialog data exchange of a property page.
struct CDataExchange {
  bool m_bSaveAndValidate = false;
};
// The closing step of a page's exchange.
void DDP_PostProcessing(CDataExchange* pDX);

// The interface through which the framework finds a page's view.
constexpr IID IID_IPropertyPageView{
    0x6C1E3B7A, 0x52D4, 0x4F0B, {0x9A, 0x61, 0x3D, 0x28, 0xE4, 0x7F, 0x10, 0xC5}};

// A property page object: a dialog resource and a caption string resource.
class COlePropertyPage : public IUnknown {
 public:
  COlePropertyPage(UINT dialog_id, UINT caption_id);
  virtual ~COlePropertyPage();
  COlePropertyPage(const COlePropertyPage&) = delete;
  COlePropertyPage& operator=(const COlePropertyPage&) = delete;

  PropertyPageView GetView();
  virtual HRESULT GetClassID(CLSID* clsid);
  virtual void DoDataExchange(CDataExchange* pDX);

  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

 private:
  UINT dialog_id_;
  UINT caption_id_;
  std::atomic<uint32_t> refs_{1};
};

}  // namespace quenlo
