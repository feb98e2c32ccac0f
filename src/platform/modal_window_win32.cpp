// Modal windows on Windows: the system's own dialog, made by its dialog manager from the
// module's dialog resource, with the system's controls. Its modal loop dispatches every
// message of the thread, so the host's window (a window of this thread) goes on running its
// messages and timers while it is open. A picture with no resource behind it is not shown.
#include "platform/errors.h"
#include "platform/modal_window.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "platform/win32_text.h"

namespace quenlo {

namespace {

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

struct DialogState {
  const ModalButtons* buttons;
  std::wstring title;
};

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      state = reinterpret_cast<DialogState*>(lparam);
      if (!state->title.empty()) SetWindowTextW(dialog, state->title.c_str());
      return TRUE;
    case WM_COMMAND:
      // A button's click; Escape comes as the cancel button's and Return as the default's.
      if (HIWORD(wparam) == BN_CLICKED) {
        const int id = LOWORD(wparam);
        EndDialog(dialog, id == IDCANCEL && state != nullptr ? state->buttons->cancel_id : id);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, state != nullptr ? state->buttons->cancel_id : IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ModalOutcome RunModalWindow(const PixelView& /*picture*/, const std::string& title,
                            const ModalButtons& buttons, Window* /*host*/, int dialog_resource) {
  ModalOutcome result;
  const std::string what = "the window \"" + title + "\" cannot be shown: ";
  const HINSTANCE module = ThisModule();
  if (dialog_resource <= 0 || dialog_resource > 0xFFFF ||
      FindResourceW(module, MAKEINTRESOURCEW(dialog_resource), RT_DIALOG) == nullptr) {
    result.error = what + "the module holds no dialog resource " + std::to_string(dialog_resource);
    return result;
  }
  DialogState state{&buttons, Wide(title)};
  SetLastError(0);
  // No owner: the dialog is the application's own modal window, over whatever is on the desktop.
  const INT_PTR id = DialogBoxParamW(module, MAKEINTRESOURCEW(dialog_resource), nullptr, DialogProc,
                                     reinterpret_cast<LPARAM>(&state));
  if (id == -1 || (id == 0 && GetLastError() != 0)) {
    const DWORD code = GetLastError();
    // Without a desktop (no display under Wine) the system makes no window, and says nothing.
    result.error = what + (code != 0 ? ErrorText(code) : std::string("there is no desktop"));
    return result;
  }
  result.shown = true;
  result.id = static_cast<int>(id);
  return result;
}

}  // namespace quenlo
