// The user's side of an X display, for tests of windows: its own connection that sees the
// top-level windows other clients show, finds one by its title, reads what it shows, and
// clicks, presses a key in or closes it as a user (or the window manager) would. It uses the
// library's libX11 binding (platform/x11_binding.h), so it needs no X header either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/dc.h"
#include "platform/x11.h"

namespace quenlo::testing {

class XUser {
 public:
  // A connection to the display named by $DISPLAY that watches every top-level window shown
  // from now on. Null, with the reason in error, when there is none.
  static std::unique_ptr<XUser> Open(std::string* error);
  ~XUser();
  XUser(const XUser&) = delete;
  XUser& operator=(const XUser&) = delete;

  // The next top-level window shown among the events already received, if any; the other
  // events are dropped.
  std::optional<XWindowId> NextShown();
  // Waits up to ms for events.
  bool WaitReadable(int ms);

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

 private:
  struct Impl;
  explicit XUser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::testing
