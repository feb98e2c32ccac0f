// Modal dialogs on Windows: the module's own dialog resources shown by the system (the about
// box and the property page are Win32 dialogs in Quenlo.ocx) are their implementation to come.
// Until then a dialog is not shown, and the result says so.
#include "platform/dialog.h"

namespace quenlo {

ModalResult RunModalDialog(const DialogTemplate& /*dialog*/, const std::string& title,
                           Window* /*host*/) {
  ModalResult result;
  result.error = "the dialog \"" + title +
                 "\" cannot be shown: this build of the module has no "
                 "Windows dialogs yet";
  return result;
}

}  // namespace quenlo
