// The X display, through libX11 loaded with dlopen the first time it is needed, so that the
// library links no X library and a process that never shows a window never loads one.
//
// XDisplay is one connection, used by one thread, with what the dialogs need: a top-level
// window showing an image, and its events. (The tests that play the user, reading what a
// window shows and clicking it, have their own side in tests/support/x11_user.h.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/modal_window.h"

namespace quenlo {

using XWindowId = unsigned long;

// What a window received, reduced to what a dialog acts on.
struct XWindowEvent {
  enum class Kind : uint8_t { Other, Expose, ButtonPress, ButtonRelease, KeyPress, Close, Map };
  Kind kind = Kind::Other;
  XWindowId window = 0;
  int32_t x = 0;  // where the pointer was, for a button
  int32_t y = 0;
  unsigned long keysym = 0;
};

constexpr unsigned long XK_Return = 0xFF0D;
constexpr unsigned long XK_Escape = 0xFF1B;
constexpr unsigned long XK_KP_Enter = 0xFF8D;

class XDisplay {
 public:
  // The display named by $DISPLAY. Null, with the reason in error, when libX11 cannot be
  // loaded, DISPLAY is not set or the display cannot be opened.
  static std::unique_ptr<XDisplay> Open(std::string* error);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // A top-level window of the picture's size showing the picture, titled title, not
  // resizable, marked as a dialog; shown at once.
  XWindowId ShowImageWindow(const PixelView& picture, const std::string& title);
  void DestroyWindow(XWindowId window);

  // The connection's descriptor, readable when events may be waiting.
  int Fd() const;
  // The next event already received, if any (flushes requests first).
  std::optional<XWindowEvent> PollEvent();

 private:
  struct Impl;
  explicit XDisplay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
