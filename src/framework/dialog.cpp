// Dialog layout and painting, the property frame and property pages. The look is the classic
// 3-D one: a grey face, raised buttons (the default one with a dark frame), sunken pictures.
#include "framework/dialog.h"

#include "framework/olefactory.h"
#include "platform/modal_window.h"

namespace quenlo {

namespace {

// Four horizontal units make kBaseUnitX pixels and eight vertical ones make kBaseUnitY, so a frame
// button of 50 by 14 units comes out 75 by 23 pixels.
constexpr int32_t kBaseUnitX = 6;
constexpr int32_t kBaseUnitY = 13;

// The frame's geometry, in dialog units.
constexpr int16_t kMargin = 7;
constexpr int16_t kTabHeight = 14;
constexpr int16_t kButtonWidth = 50;
constexpr int16_t kButtonHeight = 14;
constexpr int16_t kButtonGap = 4;

// Adding half the divisor before the integer division rounds to the nearest pixel: 7 units across
// give (42 + 2) / 4 = 11. Division truncates towards zero, so this holds for units that are not
// negative.
int32_t Scale(int32_t units, int32_t base, int32_t per) {
  return (units * base + per / 2) / per;
}

// Paints from the outside in. The default button's dark frame takes the outermost pixel and moves
// the raised edge inwards by one, but the text is centred in r either way, so both kinds place
// their label alike.
void PaintButton(CDC& dc, const RECT& r, const std::string& text, bool is_default) {
  dc.FillSolidRect(r, COLOR_BTNFACE);
  RECT edge = r;
  if (is_default) {
    dc.Draw3dRect(edge, COLOR_BTNTEXT, COLOR_BTNTEXT);
    edge = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  // Light at the top left and dark at the bottom right makes the button look raised; the second,
  // inner ring softens that edge.
  dc.Draw3dRect(edge, COLOR_BTNHIGHLIGHT, COLOR_BTNTEXT);
  dc.Draw3dRect(RECT{edge.left + 1, edge.top + 1, edge.right - 1, edge.bottom - 1}, COLOR_BTNFACE,
                COLOR_BTNSHADOW);
  dc.DrawText(text, r, DT_CENTER | DT_VCENTER | DT_SINGLELINE, COLOR_BTNTEXT);
}

// r covers the tab row and the page below it. The page's border goes first because the tab is then
// painted over part of it.
void PaintTab(CDC& dc, const RECT& r, const std::string& caption) {
  // The page's border below the tab row, and the tab on it, open towards the page.
  const int32_t tab_bottom = r.top + Scale(kTabHeight, kBaseUnitY, 8);
  // The border starts on the last row of the tab row, so that the tab overlaps it.
  const RECT page{r.left, tab_bottom - 1, r.right, r.bottom};
  dc.Draw3dRect(page, COLOR_BTNHIGHLIGHT, COLOR_BTNTEXT);
  dc.Draw3dRect(RECT{page.left + 1, page.top + 1, page.right - 1, page.bottom - 1}, COLOR_BTNFACE,
                COLOR_BTNSHADOW);
  // The 12 extra pixels leave room on both sides of the centred caption for the tab's edges.
  const int32_t width = TextWidth(DialogFont(), caption) + 12;
  const RECT tab{r.left, r.top, r.left + width, tab_bottom};
  // Reaching one row past the tab's bottom wipes out both border rows under the tab, which makes
  // it look open towards the page. The edges drawn next must follow this fill or they would be
  // lost.
  dc.FillSolidRect(RECT{tab.left, tab.top, tab.right, tab.bottom + 1}, COLOR_BTNFACE);
  dc.FillSolidRect(RECT{tab.left, tab.top, tab.right - 1, tab.top + 1}, COLOR_BTNHIGHLIGHT);
  dc.FillSolidRect(RECT{tab.left, tab.top, tab.left + 1, tab.bottom}, COLOR_BTNHIGHLIGHT);
  dc.FillSolidRect(RECT{tab.right - 1, tab.top, tab.right, tab.bottom}, COLOR_BTNTEXT);
  dc.FillSolidRect(RECT{tab.right - 2, tab.top + 1, tab.right - 1, tab.bottom}, COLOR_BTNSHADOW);
  dc.DrawText(caption, tab, DT_CENTER | DT_VCENTER | DT_SINGLELINE, COLOR_BTNTEXT);
}

}  // namespace

// Position and size are rounded separately, so items of equal size stay equal in pixels wherever
// they stand. The right edge can therefore differ from a scaled x + cx: x = 1 and cx = 1 give 2 +
// 2 = 4, while 2 units scale to 3.
RECT DialogUnitsToPixels(int16_t x, int16_t y, int16_t cx, int16_t cy) {
  const int32_t left = Scale(x, kBaseUnitX, 4);
  const int32_t top = Scale(y, kBaseUnitY, 8);
  return RECT{left, top, left + Scale(cx, kBaseUnitX, 4), top + Scale(cy, kBaseUnitY, 8)};
}

// The layout keeps pointers into dialog.items, so the template must outlive it and its item list
// must not change meanwhile.
DialogLayout LayOutDialog(const DialogTemplate& dialog) {
  DialogLayout layout;
  const RECT client = DialogUnitsToPixels(0, 0, dialog.cx, dialog.cy);
  layout.client = SIZE{client.Width(), client.Height()};
  for (const DialogItem& item : dialog.items) {
    layout.items.push_back({&item, DialogUnitsToPixels(item.x, item.y, item.cx, item.cy)});
  }
  return layout;
}

// The first match in template order wins where buttons overlap. Since 0 means no button, a push
// button needs a nonzero id to be noticed.
int DialogLayout::ButtonAt(POINT p) const {
  for (const Item& i : items) {
    const bool button = i.item->kind == DialogItem::Kind::DefPushButton ||
                        i.item->kind == DialogItem::Kind::PushButton;
    if (button && i.rect.Contains(p)) return i.item->id;
  }
  return 0;
}

// Returns the first item with this id; items left at IDC_STATIC share one, so only the first of
// them can be found this way. The pointer is into the layout's own list.
const DialogLayout::Item* DialogLayout::Find(int id) const {
  for (const Item& i : items) {
    if (i.item->id == id) return &i;
  }
  return nullptr;
}

// Items are painted in template order, later ones over earlier ones. The image starts out in the
// face colour, so static text and the inside of a tab page need no background of their own.
Image RenderDialog(const DialogTemplate& dialog) {
  const DialogLayout layout = LayOutDialog(dialog);
  Image image(layout.client.cx, layout.client.cy, COLOR_BTNFACE);
  CDC dc(image);
  for (const DialogLayout::Item& i : layout.items) {
    const DialogItem& item = *i.item;
    switch (item.kind) {
      case DialogItem::Kind::Static:
        dc.DrawText(item.text, i.rect, DT_LEFT, COLOR_BTNTEXT);
        break;
      case DialogItem::Kind::Picture: {
        // A picture control takes its bitmap's size from its top-left corner.
        const Bitmap* bitmap = AfxLoadBitmap(item.bitmap);
        // Without a bitmap the template's rectangle stays in force, and a sunken picture still
        // gets its border there.
        RECT r = i.rect;
        if (bitmap != nullptr) {
          const int32_t edge = item.sunken ? 2 : 0;
          // The border is added around the bitmap, which is thus drawn unscaled: a sunken 32 by 32
          // bitmap takes 36 by 36 pixels and begins two pixels in.
          r = RECT{r.left, r.top, r.left + bitmap->width + 2 * edge,
                   r.top + bitmap->height + 2 * edge};
          dc.StretchBlt(RECT{r.left + edge, r.top + edge, r.right - edge, r.bottom - edge}, *bitmap,
                        RECT{0, 0, bitmap->width, bitmap->height});
        }
        if (item.sunken) {
          dc.Draw3dRect(r, COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT);
          dc.Draw3dRect(RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, COLOR_BTNTEXT,
                        COLOR_BTNFACE);
        }
        break;
      }
      case DialogItem::Kind::DefPushButton:
      case DialogItem::Kind::PushButton:
        PaintButton(dc, i.rect, item.text, item.kind == DialogItem::Kind::DefPushButton);
        break;
      case DialogItem::Kind::Tab:
        PaintTab(dc, i.rect, item.text);
        break;
    }
  }
  return image;
}

// Sizes the frame for the largest page but copies in only the first page's items. A largest page
// of 200 by 100 units gives a tab of 202 by 116 and a frame of 216 by 151, with the buttons at y =
// 130, Cancel at x = 159 and OK at x = 105.
DialogTemplate BuildPropertyFrame(const std::vector<PropertyPageView>& pages) {
  DialogTemplate frame;
  frame.popup = frame.caption = frame.sysmenu = frame.modal_frame = true;
  int16_t page_cx = 0;
  int16_t page_cy = 0;
  // Width and height are maximised independently, so they may come from different pages.
  for (const PropertyPageView& p : pages) {
    if (p.dialog == nullptr) continue;
    page_cx = std::max(page_cx, p.dialog->cx);
    page_cy = std::max(page_cy, p.dialog->cy);
  }
  // The tab's border takes one unit on each side of the page.
  const int16_t tab_cx = static_cast<int16_t>(page_cx + 2);
  const int16_t tab_cy = static_cast<int16_t>(kTabHeight + page_cy + 2);
  frame.cx = static_cast<int16_t>(kMargin + tab_cx + kMargin);
  frame.cy = static_cast<int16_t>(kMargin + tab_cy + kMargin + kButtonHeight + kMargin);
  if (!pages.empty() && pages.front().dialog != nullptr) {
    DialogItem tab;
    tab.kind = DialogItem::Kind::Tab;
    tab.x = kMargin;
    tab.y = kMargin;
    tab.cx = tab_cx;
    tab.cy = tab_cy;
    tab.text = pages.front().caption;
    // The tab has to precede the page's items, because painting follows this order and they belong
    // on top of it.
    frame.items.push_back(tab);
    // Each item is copied, leaving the page's template untouched, and moved from page to frame
    // coordinates: (5, 5) becomes (13, 27).
    for (DialogItem item : pages.front().dialog->items) {
      item.x = static_cast<int16_t>(item.x + kMargin + 1);
      item.y = static_cast<int16_t>(item.y + kMargin + kTabHeight + 1);
      frame.items.push_back(item);
    }
  }
  const int16_t buttons_y = static_cast<int16_t>(frame.cy - kMargin - kButtonHeight);
  DialogItem cancel;
  cancel.kind = DialogItem::Kind::PushButton;
  cancel.id = IDCANCEL;
  cancel.x = static_cast<int16_t>(frame.cx - kMargin - kButtonWidth);
  cancel.y = buttons_y;
  cancel.cx = kButtonWidth;
  cancel.cy = kButtonHeight;
  cancel.text = "Cancel";
  // Copying Cancel gives OK the same row and size; only what differs is set below.
  DialogItem ok = cancel;
  ok.kind = DialogItem::Kind::DefPushButton;
  ok.id = IDOK;
  ok.x = static_cast<int16_t>(cancel.x - kButtonGap - kButtonWidth);
  ok.text = "OK";
  frame.items.push_back(ok);
  frame.items.push_back(cancel);
  return frame;
}

// Layout and picture come from the same template, so a click is tested against the rectangles that
// were painted.
ModalResult RunModalDialog(const DialogTemplate& dialog, const std::string& title, Window* host) {
  const DialogLayout layout = LayOutDialog(dialog);
  const Image picture = RenderDialog(dialog);
  ModalButtons buttons;
  // The callback refers to the local layout, and the window gets a bare pointer to the picture's
  // pixels; both must stay alive until RunModalWindow returns.
  buttons.button_at = [&layout](int32_t x, int32_t y) { return layout.ButtonAt(POINT{x, y}); };
  for (const DialogItem& item : dialog.items) {
    if (item.kind == DialogItem::Kind::DefPushButton) buttons.default_id = item.id;
  }
  buttons.cancel_id = IDCANCEL;
  const ModalOutcome outcome =
      RunModalWindow(PixelView{picture.Width(), picture.Height(), picture.Pixels().data()}, title,
                     buttons, host, static_cast<int>(dialog.id));
  return ModalResult{outcome.shown, outcome.id, outcome.error};
}

ModalResult RunPropertyFrame(const std::string& title, const std::vector<PropertyPageView>& pages,
                             Window* host) {
  // The frame's template must outlive the window that shows it; RunModalDialog returns only
  // once the window is gone.
  const DialogTemplate frame = BuildPropertyFrame(pages);
  return RunModalDialog(frame, title, host);
}

void DDP_PostProcessing(CDataExchange* /*pDX*/) {}

// Each page object holds one application lock from construction to destruction. It starts with a
// reference count of one, which belongs to its creator.
COlePropertyPage::COlePropertyPage(UINT dialog_id, UINT caption_id)
    : dialog_id_(dialog_id), caption_id_(caption_id) {
  AfxOleLockApp();
}

COlePropertyPage::~COlePropertyPage() {
  AfxOleUnlockApp();
}

// The exchange runs first, through the virtual DoDataExchange, so a derived page's override takes
// part each time its view is asked for.
PropertyPageView COlePropertyPage::GetView() {
  CDataExchange dx;
  DoDataExchange(&dx);
  return PropertyPageView{AfxLoadString(caption_id_), AfxLoadDialog(dialog_id_)};
}

// The base class has no identity to report: it clears the output and fails, and a derived page
// overrides this to supply its own.
HRESULT COlePropertyPage::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  return E_NOTIMPL;
}

void COlePropertyPage::DoDataExchange(CDataExchange* pDX) {
  DDP_PostProcessing(pDX);
}

// Both ids are answered with this object's own address. Success hands the caller a reference to
// release; an unknown id sets the output to null.
HRESULT COlePropertyPage::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IPropertyPageView) {
    *out = this;
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t COlePropertyPage::AddRef() {
  return ++refs_;
}

// The count is kept in a local because refs_ is gone after the delete. The object must have been
// created with new.
uint32_t COlePropertyPage::Release() {
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

}  // namespace quenlo
