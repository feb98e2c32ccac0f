/*
 * Watches and drives an X display from a client connection of its own, calling libX11 through the
 * table LoadXlib returns. Open selects map events on the root window before it returns, so a test
 * opens this user first, shows its window, then alternates WaitReadable and NextShown, or looks
 * the window up by title. The id found that way feeds Capture and the Send methods, which flush
 * synthetic events without waiting for the receiver to handle them.
 */
#include "support/x11_user.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "platform/x11_binding.h"

namespace quenlo::testing {

using namespace x11;

namespace {

// Moves the masked channel down to bit 0: pixel 0x123456 with mask 0x00FF00 shifts by 8 and gives
// 0x34. A zero mask has to return first, because the loop ends only at a set bit.
uint8_t ComponentOf(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  return static_cast<uint8_t>((pixel & mask) >> shift);
}

}  // namespace

struct XUser::Impl {
  const Xlib* x = nullptr;
  Display* display = nullptr;
  XID root = 0;
  Atom wm_protocols = 0;
  Atom wm_delete = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
};

XUser::XUser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XUser::~XUser() {
  // No null checks: Open is the one place that constructs an XUser, and it does so after the
  // display has opened.
  impl_->x->XCloseDisplay(impl_->display);
}

std::unique_ptr<XUser> XUser::Open(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    *error = "No display is available: DISPLAY is not set";
    return nullptr;
  }
  const Xlib* x = LoadXlib(error);
  if (x == nullptr) return nullptr;
  Display* display = x->XOpenDisplay(name);
  if (display == nullptr) {
    *error = std::string("No display is available: cannot open display ") + name;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->x = x;
  impl->display = display;
  impl->root = x->XRootWindow(display, x->XDefaultScreen(display));
  // The last argument 0 creates an atom that no client has named yet, so the later comparisons and
  // messages have a real atom to use.
  impl->wm_protocols = x->XInternAtom(display, "WM_PROTOCOLS", 0);
  impl->wm_delete = x->XInternAtom(display, "WM_DELETE_WINDOW", 0);
  impl->net_wm_name = x->XInternAtom(display, "_NET_WM_NAME", 0);
  impl->utf8_string = x->XInternAtom(display, "UTF8_STRING", 0);
  // A map event for every top-level window shown from now on.
  x->XSelectInput(display, impl->root, SubstructureNotifyMask);
  // The round trip makes the server take the event selection before Open returns; a window mapped
  // right afterwards is therefore reported. The 0 keeps events already queued.
  x->XSync(display, 0);
  return std::unique_ptr<XUser>(new XUser(std::move(impl)));
}

// Stops at the first map event and leaves those behind it queued, so several windows take several
// calls.
std::optional<XWindowId> XUser::NextShown() {
  Impl& d = *impl_;
  d.x->XFlush(d.display);
  while (d.x->XPending(d.display) > 0) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    d.x->XNextEvent(d.display, &e);
    if (e.type == MapNotify) return e.xmap.window;
  }
  return std::nullopt;
}

bool XUser::WaitReadable(int ms) {
  impl_->x->XFlush(impl_->display);
  // Xlib may already have read events from the socket into its own queue; poll alone would then
  // sleep although an event is waiting.
  if (impl_->x->XPending(impl_->display) > 0) return true;
  pollfd p{impl_->x->XConnectionNumber(impl_->display), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::string XUser::TitleOf(XWindowId window) {
  Impl& d = *impl_;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of the name are read. A return of 0
  // is success, and the data is freed whatever its format.
  if (d.x->XGetWindowProperty(d.display, window, d.net_wm_name, 0, 1024, 0, d.utf8_string, &type,
                              &format, &count, &after, &data) == 0 &&
      data != nullptr) {
    if (format == 8) title.assign(reinterpret_cast<const char*>(data), count);
    d.x->XFree(data);
  }
  return title;
}

XWindowId XUser::FindTopLevel(const std::string& title) {
  Impl& d = *impl_;
  XID root = 0;
  XID parent = 0;
  XID* children = nullptr;
  unsigned count = 0;
  XWindowId found = 0;
  // Covers the root's direct children, not windows nested deeper, and stops at the first match.
  if (d.x->XQueryTree(d.display, d.root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == 0; ++i) {
      if (TitleOf(children[i]) == title) found = children[i];
    }
    if (children != nullptr) d.x->XFree(children);
  }
  return found;
}

std::optional<Image> XUser::Capture(XWindowId window, int32_t width, int32_t height) {
  Impl& d = *impl_;
  XImage* ximage = d.x->XGetImage(d.display, window, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (ximage == nullptr) return std::nullopt;
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const unsigned long p = ximage->f.get_pixel(ximage, x, y);
      image.Set(x, y,
                RGB(ComponentOf(p, ximage->red_mask), ComponentOf(p, ximage->green_mask),
                    ComponentOf(p, ximage->blue_mask)));
    }
  }
  // Frees the pixel data along with the XImage structure.
  ximage->f.destroy_image(ximage);
  return image;
}

void XUser::SendClick(XWindowId window, POINT at) {
  Impl& d = *impl_;
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    // Button and key events have the same field layout in Xlib, so the key member serves here,
    // with detail holding the button number: 1 is the left button.
    e.xkey.type = type;
    e.xkey.display = d.display;
    e.xkey.window = window;
    e.xkey.root = d.root;
    e.xkey.x = at.x;
    e.xkey.y = at.y;
    e.xkey.detail = 1;
    e.xkey.same_screen = 1;
    d.x->XSendEvent(d.display, window, 0, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                    &e);
  }
  d.x->XFlush(d.display);
}

void XUser::SendKey(XWindowId window, unsigned long keysym) {
  Impl& d = *impl_;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xkey.type = KeyPress;
  e.xkey.display = d.display;
  e.xkey.window = window;
  e.xkey.root = d.root;
  // The event carries a keycode, looked up in the display's keyboard mapping. The state stays 0,
  // so the key arrives without modifiers, and no release follows.
  e.xkey.detail = d.x->XKeysymToKeycode(d.display, keysym);
  e.xkey.same_screen = 1;
  d.x->XSendEvent(d.display, window, 0, KeyPressMask, &e);
  d.x->XFlush(d.display);
}

void XUser::SendClose(XWindowId window) {
  Impl& d = *impl_;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.display = d.display;
  e.xclient.window = window;
  e.xclient.message_type = d.wm_protocols;
  e.xclient.format = 32;
  e.xclient.l[0] = static_cast<long>(d.wm_delete);
  // With an event mask of 0 the server sends the event to the client that created the window,
  // whatever that client selected.
  d.x->XSendEvent(d.display, window, 0, 0, &e);
  d.x->XFlush(d.display);
}

}  // namespace quenlo::testing
