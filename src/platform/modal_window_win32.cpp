// Modal windows on Windows: the about box and the property page are to be the module's own
// Win32 dialog resources, shown by the system. Until they are, a window is not shown, and the
// outcome says so, as it does on a Linux machine without a display.
#include "platform/modal_window.h"

namespace quenlo {

ModalOutcome RunModalWindow(const PixelView& /*picture*/, const std::string& title,
                            const ModalButtons& /*buttons*/, Window* /*host*/) {
  ModalOutcome result;
  result.error = "the window \"" + title +
                 "\" cannot be shown: this build of the module has no Windows dialogs yet";
  return result;
}

}  // namespace quenlo
