// The control's appearance: bitmap 202 at its own size while a host designs, no room and no
// drawing at run time; and the about box.
#include "com/resources.h"
#include "control/quenlo_ctrl.h"

namespace quenlo {

BOOL CQuenloCtrl::OnSetExtent(SIZE* size) {
  if (size == nullptr) return FALSE;
  SIZE pixels = AmbientUserMode() ? SIZE{0, 0} : SIZE{DESIGN_WIDTH, DESIGN_HEIGHT};
  // Whatever the container proposed, it gets the control's own size, converted at the
  // screen's resolution.
  const CDC screen = CDC::CreateCompatibleDC();
  screen.DPtoHIMETRIC(&pixels);
  *size = pixels;
  return COleControl::OnSetExtent(size);
}

void CQuenloCtrl::OnDraw(CDC* pdc, const RECT& bounds, const RECT& /*invalid*/) {
  if (AmbientUserMode()) {
    SIZE none;
    OnSetExtent(&none);
    return;
  }
  // Without the bitmap the design-time control is left blank: the container's background.
  const Bitmap* bitmap = AfxLoadBitmap(IDB_LOGO);
  if (bitmap == nullptr) return;
  CPictureHolder picture;
  picture.CreateFromBitmap(bitmap);
  picture.Render(pdc, bounds, RECT{0, 0, bitmap->width, bitmap->height});
}

void CQuenloCtrl::AboutBox() {
  const DialogTemplate* dialog = AfxLoadDialog(IDD_ABOUTBOX_QUENLO);
  if (dialog == nullptr) ThrowError(E_FAIL, "The about box is missing from the module");
  const ModalResult shown = RunModalDialog(*dialog, dialog->caption_text, &GetWindow());
  if (!shown.shown) ThrowError(E_FAIL, shown.error + "; the about box cannot be shown");
}

}  // namespace quenlo
