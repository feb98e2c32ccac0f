// A modal window on the screen: it shows a picture until the user picks one of its buttons or
// closes it, while the host's window, when given, goes on dispatching its messages and timers
// on the calling thread. The dialogs (framework/dialog.h) paint the picture and say where their
// buttons are; this service shows it and runs the loop. On POSIX the screen is the X display,
// reached through libX11 loaded the first time a window is shown (platform/x11.h); on Windows
// it is the desktop, and the dialog the system makes from the module's resources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quenlo {

class Window;

// Pixels as 0x00BBGGRR, row by row from the top; the caller keeps them while the window is up.
struct PixelView {
  int32_t width = 0;
  int32_t height = 0;
  const uint32_t* pixels = nullptr;
};

struct ModalOutcome {
  bool shown = false;  // false: there was no screen to show it on, and error says why
  int id = 0;          // the button the user picked
  std::string error;
};

// What the user can pick. button_at gives the button at a point of the picture, 0 for none; a
// button acts when the pointer is released over the button it was pressed on. Return and Enter
// pick default_id (when it is 0 they do nothing); Escape and closing the window pick cancel_id.
struct ModalButtons {
  std::function<int(int32_t x, int32_t y)> button_at;
  int default_id = 0;
  int cancel_id = 0;
};

// Shows picture titled title (UTF-8) and returns once the user has picked. dialog_resource is
// the module's dialog resource the picture was drawn from, or 0: a system with dialogs of its
// own (Windows) shows that resource, from the module this code is linked into, through its
// dialog manager instead of the picture, and a picture without one is not shown there.
ModalOutcome RunModalWindow(const PixelView& picture, const std::string& title,
                            const ModalButtons& buttons, Window* host = nullptr,
                            int dialog_resource = 0);

}  // namespace quenlo
