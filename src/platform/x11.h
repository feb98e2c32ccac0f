// The X display, through libX11 loaded with dlopen the first time it is needed, so that the
// library links no X library and a process that never shows a window never loads one.
//
// XDisplay is one connection, used by one thread. Besides what the dialogs need (a top-level
// window showing an image, its events), it can look at other clients' windows as a user would:
// find one by its title, read what it shows, click it, press a key in it, close it. Tests of the
// dialogs use that side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dc.h"

namespace quenlo {

using XWindowId = unsigned long;

// What a window received, reduced to what a dialog acts on.
struct XWindowEvent {
  enum class Kind : uint8_t { Other, Expose, ButtonPress, ButtonRelease, KeyPress, Close, Map };
  Kind kind = Kind::Other;
  XWindowId window = 0;
  POINT at;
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

  // A top-level window of the image's size showing the image, titled title, not resizable,
  // marked as a dialog; shown at once.
  XWindowId ShowImageWindow(const Image& image, const std::string& title);
  void DestroyWindow(XWindowId window);

  // The connection's descriptor, readable when events may be waiting.
  int Fd() const;
  // The next event already received, if any (flushes requests first).
  std::optional<XWindowEvent> PollEvent();
  // Waits up to ms for the connection to be readable.
  bool WaitReadable(int ms);

  // The other side.
  // Asks for a Map event for every top-level window that is shown from now on.
  void WatchTopLevels();
  // The title of a window (its UTF-8 name), or "".
  std::string TitleOf(XWindowId window);
  // A shown top-level window with this title, or 0.
  XWindowId FindTopLevel(const std::string& title);
  // What the window shows, width × height from its top-left corner.
  std::optional<Image> Capture(XWindowId window, int32_t width, int32_t height);
  void SendClick(XWindowId window, POINT at);
  void SendKey(XWindowId window, unsigned long keysym);
  // As a window manager does when the user closes the window.
  void SendClose(XWindowId window);
  void Flush();

 private:
  struct Impl;
  explicit XDisplay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
