// The modal loop of a dialog on the X display. It waits on the display and on the host's
// window together, so that while the dialog is open the host's own messages and timers are
// dispatched as its loop would have done.
#include <poll.h>

#include <algorithm>

#include "framework/dialog.h"
#include "platform/window.h"
#include "platform/x11.h"

namespace quenlo {

namespace {

// How long to sleep before the host's next timer is due; -1 for no limit.
int TimeoutFor(Window* host) {
  if (host == nullptr) return -1;
  const std::optional<int64_t> due = host->NextTimerDue();
  if (!due) return -1;
  const int64_t left = *due - host->clock().NowMs();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

}  // namespace

ModalResult RunModalDialog(const DialogTemplate& dialog, const std::string& title, Window* host) {
  ModalResult result;
  std::string error;
  std::unique_ptr<XDisplay> display = XDisplay::Open(&error);
  if (!display) {
    result.error = error;
    return result;
  }
  const DialogLayout layout = LayOutDialog(dialog);
  const XWindowId window = display->ShowImageWindow(RenderDialog(dialog), title);
  result.shown = true;

  int pressed = 0;
  bool open = true;
  while (open) {
    while (std::optional<XWindowEvent> e = display->PollEvent()) {
      if (e->window != window) continue;
      switch (e->kind) {
        case XWindowEvent::Kind::ButtonPress:
          pressed = layout.ButtonAt(e->at);
          break;
        case XWindowEvent::Kind::ButtonRelease:
          // A button acts when released over itself, as a pressed one does.
          if (pressed != 0 && layout.ButtonAt(e->at) == pressed) {
            result.id = pressed;
            open = false;
          }
          pressed = 0;
          break;
        case XWindowEvent::Kind::KeyPress:
          if (e->keysym == XK_Return || e->keysym == XK_KP_Enter) {
            for (const DialogItem& item : dialog.items) {
              if (item.kind == DialogItem::Kind::DefPushButton) result.id = item.id;
            }
            open = result.id == 0;
          } else if (e->keysym == XK_Escape) {
            result.id = IDCANCEL;
            open = false;
          }
          break;
        case XWindowEvent::Kind::Close:
          result.id = IDCANCEL;
          open = false;
          break;
        default:
          break;
      }
      if (!open) break;
    }
    if (!open) break;
    if (host != nullptr) host->PumpPending();
    pollfd fds[2] = {{display->Fd(), POLLIN, 0}, {host ? host->Fd() : -1, POLLIN, 0}};
    ::poll(fds, host ? 2 : 1, TimeoutFor(host));
  }
  display->DestroyWindow(window);
  return result;
}

}  // namespace quenlo
