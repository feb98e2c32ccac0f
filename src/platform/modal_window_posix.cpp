// The modal loop on the X display. It waits on the display and on the host's window together,
// so that while the window is open the host's own messages and timers are dispatched as its
// loop would have done.
#include <poll.h>

#include <algorithm>

#include "platform/modal_window.h"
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

ModalOutcome RunModalWindow(const PixelView& picture, const std::string& title,
                            const ModalButtons& buttons, Window* host, int /*dialog_resource*/) {
  ModalOutcome result;
  std::string error;
  std::unique_ptr<XDisplay> display = XDisplay::Open(&error);
  if (!display) {
    result.error = error;
    return result;
  }
  const XWindowId window = display->ShowImageWindow(picture, title);
  result.shown = true;

  int pressed = 0;
  bool open = true;
  while (open) {
    while (std::optional<XWindowEvent> e = display->PollEvent()) {
      if (e->window != window) continue;
      switch (e->kind) {
        case XWindowEvent::Kind::ButtonPress:
          pressed = buttons.button_at(e->x, e->y);
          break;
        case XWindowEvent::Kind::ButtonRelease:
          // A button acts when released over itself, as a pressed one does.
          if (pressed != 0 && buttons.button_at(e->x, e->y) == pressed) {
            result.id = pressed;
            open = false;
          }
          pressed = 0;
          break;
        case XWindowEvent::Kind::KeyPress:
          if (e->keysym == XK_Return || e->keysym == XK_KP_Enter) {
            result.id = buttons.default_id;
            open = result.id == 0;
          } else if (e->keysym == XK_Escape) {
            result.id = buttons.cancel_id;
            open = false;
          }
          break;
        case XWindowEvent::Kind::Close:
          result.id = buttons.cancel_id;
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
