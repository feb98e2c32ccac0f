// libX11 through dlopen (platform/x11_binding.h), loaded only when a window is first shown.
//
// A window shows its picture as its background pixmap: the server repaints it on every
// exposure by itself, and the window has its content from the moment it is mapped, so a client
// that sees it appear can read it at once.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/utf8.h"
#include "platform/x11.h"
#include "platform/x11_binding.h"

namespace quenlo {

namespace x11 {

namespace {

// A request that fails (a window gone while a client looks at it) must not end the process, as
// the default handler would.
int IgnoreError(Display*, XErrorEvent*) {
  return 0;
}

// The function pointer's type comes from the table field passed as `fn`, so the cast always
// matches that field's declaration. A missing symbol leaves `fn` null and gives false.
template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

// Fills one table of entry points per process and hands out a pointer to it. The outcome of the
// first call is final: a failure is remembered and reported again to each later caller, without
// another attempt. `error` may be null.
const Xlib* LoadXlib(std::string* error) {
  static std::once_flag once;
  static Xlib xlib;
  static std::string failure;
  std::call_once(once, [] {
    // The handle is not closed, since the pointers in the table must stay valid for as long as the
    // process uses them.
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("libX11 could not be loaded: ") + (why ? why : "unknown reason");
      return;
    }
// The `return` leaves the lambda, so the first missing symbol ends the binding. The table is then
// only partly filled, but `failure` is set and keeps it from being handed out.
#define QUENLO_BIND(name)             \
  if (!Bind(lib, #name, xlib.name)) { \
    failure = "libX11 lacks " #name;  \
    return;                           \
  }
    QUENLO_BIND(XInitThreads)
    QUENLO_BIND(XOpenDisplay)
    QUENLO_BIND(XCloseDisplay)
    QUENLO_BIND(XDefaultScreen)
    QUENLO_BIND(XRootWindow)
    QUENLO_BIND(XDefaultVisual)
    QUENLO_BIND(XDefaultDepth)
    QUENLO_BIND(XDefaultGC)
    QUENLO_BIND(XCreateSimpleWindow)
    QUENLO_BIND(XCreatePixmap)
    QUENLO_BIND(XFreePixmap)
    QUENLO_BIND(XSetWindowBackgroundPixmap)
    QUENLO_BIND(XCreateImage)
    QUENLO_BIND(XPutImage)
    QUENLO_BIND(XGetImage)
    QUENLO_BIND(XMapWindow)
    QUENLO_BIND(XDestroyWindow)
    QUENLO_BIND(XSelectInput)
    QUENLO_BIND(XInternAtom)
    QUENLO_BIND(XChangeProperty)
    QUENLO_BIND(XGetWindowProperty)
    QUENLO_BIND(XFree)
    QUENLO_BIND(XSetWMProtocols)
    QUENLO_BIND(XPending)
    QUENLO_BIND(XNextEvent)
    QUENLO_BIND(XFlush)
    QUENLO_BIND(XSync)
    QUENLO_BIND(XConnectionNumber)
    QUENLO_BIND(XSendEvent)
    QUENLO_BIND(XLookupKeysym)
    QUENLO_BIND(XKeysymToKeycode)
    QUENLO_BIND(XQueryTree)
    QUENLO_BIND(XSetErrorHandler)
#undef QUENLO_BIND
    // Each connection is used by one thread, but a process may have several.
    xlib.XInitThreads();
    // Xlib has one error handler for the whole process, not one for each connection, so it is
    // installed here once.
    xlib.XSetErrorHandler(IgnoreError);
  });
  if (!failure.empty()) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  return &xlib;
}

}  // namespace x11

using namespace x11;

namespace {

// The pixel value of a colour in a true-colour format with these masks.
unsigned long PixelOf(uint32_t c, const XImage& image) {
  auto place = [](uint8_t v, unsigned long mask) -> unsigned long {
    // A zero mask has no set bit, and the search below would never end.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    // With mask 0xFF0000 the shift is 16, so 0x12 becomes 0x120000. With the usual masks 0xFF0000,
    // 0xFF00 and 0xFF, colour 0x00332211 gives pixel 0x112233.
    return (static_cast<unsigned long>(v) << shift) & mask;
  };
  // c is 0x00BBGGRR.
  return place(static_cast<uint8_t>(c), image.red_mask) |
         place(static_cast<uint8_t>(c >> 8), image.green_mask) |
         place(static_cast<uint8_t>(c >> 16), image.blue_mask);
}

// The older WM_NAME property of type STRING holds Latin-1. U+00E9 becomes the single byte 0xE9,
// while U+20AC has no place there and becomes '?'.
std::string Latin1Of(std::string_view utf8) {
  std::string out;
  for (char32_t c : DecodeUtf8(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

struct XDisplay::Impl {
  // Borrowed from LoadXlib, whose static table it points to; not freed here.
  const Xlib* x = nullptr;
  Display* display = nullptr;
  int screen = 0;
  XID root = 0;
  // Atom numbers are assigned by the server, so they are looked up for each connection in Open.
  Atom wm_protocols = 0;
  Atom wm_delete = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  Atom net_wm_window_type = 0;
  Atom net_wm_window_type_dialog = 0;
  struct Shown {
    XID window;
    Pixmap pixmap;
  };
  // Owns both server resources of each window until DestroyWindow or the destructor releases them.
  std::vector<Shown> shown;
};

XDisplay::XDisplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The windows and pixmaps go first, because releasing them needs the connection that the last call
// closes.
XDisplay::~XDisplay() {
  for (const Impl::Shown& s : impl_->shown) {
    impl_->x->XDestroyWindow(impl_->display, s.window);
    impl_->x->XFreePixmap(impl_->display, s.pixmap);
  }
  impl_->x->XCloseDisplay(impl_->display);
}

std::unique_ptr<XDisplay> XDisplay::Open(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    if (error != nullptr) *error = "No display is available: DISPLAY is not set";
    return nullptr;
  }
  // LoadXlib has already filled in `error` when it returns null.
  const Xlib* x = LoadXlib(error);
  if (x == nullptr) return nullptr;
  Display* display = x->XOpenDisplay(name);
  if (display == nullptr) {
    if (error != nullptr) {
      *error = std::string("No display is available: cannot open display ") + name;
    }
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->x = x;
  impl->display = display;
  impl->screen = x->XDefaultScreen(display);
  impl->root = x->XRootWindow(display, impl->screen);
  // The last argument, 0, asks the server to create the atom if it does not exist yet, so a
  // missing name is no failure.
  impl->wm_protocols = x->XInternAtom(display, "WM_PROTOCOLS", 0);
  impl->wm_delete = x->XInternAtom(display, "WM_DELETE_WINDOW", 0);
  impl->net_wm_name = x->XInternAtom(display, "_NET_WM_NAME", 0);
  impl->utf8_string = x->XInternAtom(display, "UTF8_STRING", 0);
  impl->net_wm_window_type = x->XInternAtom(display, "_NET_WM_WINDOW_TYPE", 0);
  impl->net_wm_window_type_dialog = x->XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", 0);
  return std::unique_ptr<XDisplay>(new XDisplay(std::move(impl)));
}

// Builds the window completely before mapping it. Width and height must be at least 1, since X
// refuses an empty window and IgnoreError swallows the refusal.
XWindowId XDisplay::ShowImageWindow(const PixelView& picture, const std::string& title) {
  Impl& d = *impl_;
  const auto w = static_cast<unsigned>(picture.width);
  const auto h = static_cast<unsigned>(picture.height);
  // A simple window takes its depth from its parent, the root. Pixmap and image use the same
  // depth, as X requires for the copy and for the background.
  const int depth = d.x->XDefaultDepth(d.display, d.screen);
  const XID window = d.x->XCreateSimpleWindow(d.display, d.root, 0, 0, w, h, 0, 0, 0);

  // The picture, into a pixmap that becomes the window's background.
  const Pixmap pixmap = d.x->XCreatePixmap(d.display, window, w, h, static_cast<unsigned>(depth));
  char* data = static_cast<char*>(std::calloc(static_cast<size_t>(w) * h, 4));
  XImage* ximage = d.x->XCreateImage(d.display, d.x->XDefaultVisual(d.display, d.screen),
                                     static_cast<unsigned>(depth), ZPixmap, 0, data, w, h, 32, 0);
  if (ximage != nullptr) {
    for (int32_t y = 0; y < picture.height; ++y) {
      for (int32_t x = 0; x < picture.width; ++x) {
        // Rows are packed without padding: in a picture 4 wide, x = 1, y = 2 is index 9.
        const uint32_t c = picture.pixels[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
        ximage->f.put_pixel(ximage, x, y, PixelOf(c, *ximage));
      }
    }
    d.x->XPutImage(d.display, pixmap, d.x->XDefaultGC(d.display, d.screen), ximage, 0, 0, 0, 0, w,
                   h);
    ximage->f.destroy_image(ximage);  // frees data too
  } else {
    // No image took ownership of the buffer, so it is released here.
    std::free(data);
  }
  // Set only after the picture is drawn, because the server may copy the pixmap at this point.
  d.x->XSetWindowBackgroundPixmap(d.display, window, pixmap);

  const std::string latin1 = Latin1Of(title);
  d.x->XChangeProperty(d.display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(latin1.data()),
                       static_cast<int>(latin1.size()));
  d.x->XChangeProperty(d.display, window, d.net_wm_name, d.utf8_string, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(title.data()),
                       static_cast<int>(title.size()));
  // Xlib reads format 32 data as an array of C longs, even where a long has 64 bits.
  const long type = static_cast<long>(d.net_wm_window_type_dialog);
  d.x->XChangeProperty(d.display, window, d.net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(&type), 1);
  // A fixed size: the minimum and the maximum are the size.
  long hints[18] = {};
  // Slot 0 holds the flags, 5 and 6 the minimum width and height, 7 and 8 the maximum. The flags
  // make the zeros in the other slots ignored.
  hints[0] = PMinSize | PMaxSize;
  hints[5] = hints[7] = static_cast<long>(w);
  hints[6] = hints[8] = static_cast<long>(h);
  d.x->XChangeProperty(d.display, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(hints), 18);
  Atom protocols[] = {d.wm_delete};
  // Makes a close request arrive as a ClientMessage, which PollEvent reports as Close, instead of
  // the window manager cutting the connection.
  d.x->XSetWMProtocols(d.display, window, protocols, 1);
  // Selected before mapping, or the MapNotify could be missed.
  d.x->XSelectInput(
      d.display, window,
      KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask);
  d.x->XMapWindow(d.display, window);
  d.x->XFlush(d.display);
  d.shown.push_back({window, pixmap});
  return window;
}

// An unknown id destroys nothing.
void XDisplay::DestroyWindow(XWindowId window) {
  Impl& d = *impl_;
  for (auto it = d.shown.begin(); it != d.shown.end(); ++it) {
    if (it->window != window) continue;
    d.x->XDestroyWindow(d.display, it->window);
    d.x->XFreePixmap(d.display, it->pixmap);
    d.shown.erase(it);
    break;
  }
  // Waits until the server has handled the requests; the 0 keeps events already queued.
  d.x->XSync(d.display, 0);
}

// Xlib may have read events into its own queue already, so drain PollEvent until it returns
// nullopt before waiting on this descriptor.
int XDisplay::Fd() const {
  return impl_->x->XConnectionNumber(impl_->display);
}

// Does not block: XNextEvent would wait on an empty queue, so XPending is asked first. An event of
// another type still returns a value, so nullopt means only that the queue was empty.
std::optional<XWindowEvent> XDisplay::PollEvent() {
  Impl& d = *impl_;
  d.x->XFlush(d.display);
  if (d.x->XPending(d.display) == 0) return std::nullopt;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  d.x->XNextEvent(d.display, &e);
  XWindowEvent out;
  out.window = e.xany.window;
  switch (e.type) {
    case Expose:
      out.kind = XWindowEvent::Kind::Expose;
      break;
    case ButtonPress:
    case ButtonRelease:
      out.kind = e.type == ButtonPress ? XWindowEvent::Kind::ButtonPress
                                       : XWindowEvent::Kind::ButtonRelease;
      // Button and key events share their layout up to the coordinates, so the key view reads them
      // correctly.
      out.x = e.xkey.x;
      out.y = e.xkey.y;
      break;
    case KeyPress:
      out.kind = XWindowEvent::Kind::KeyPress;
      // Index 0 is the unshifted symbol, whatever modifiers are held.
      out.keysym = d.x->XLookupKeysym(&e.xkey, 0);
      break;
    case ClientMessage:
      if (e.xclient.message_type == d.wm_protocols &&
          static_cast<Atom>(e.xclient.l[0]) == d.wm_delete) {
        // Only reports the request; the window stays until DestroyWindow is called.
        out.kind = XWindowEvent::Kind::Close;
      }
      break;
    case MapNotify:
      out.kind = XWindowEvent::Kind::Map;
      out.window = e.xmap.window;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace quenlo
