// libX11 through dlopen. The few types and entry points used are declared here, as the X
// protocol's C binding defines them for 64-bit Linux; nothing here includes an X header, so the
// library builds without one and loads libX11 only when a window is first shown.
//
// A window shows its picture as its background pixmap: the server repaints it on every
// exposure by itself, and the window has its content from the moment it is mapped, so a client
// that sees it appear can read it at once.
#include <dlfcn.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dialog_font.h"
#include "platform/x11.h"

namespace quenlo {

namespace {

// ---- The binding's types.
using XID = unsigned long;
using Atom = unsigned long;
using Drawable = XID;
using Pixmap = XID;
using KeySym = unsigned long;
using XBool = int;
using Status = int;
// Display, Visual and GCStruct stay incomplete: the code only passes their pointers back to libX11
// and never looks inside.
struct Display;
struct Visual;
struct GCStruct;
using GC = GCStruct*;

struct XImage;
// libX11 fills this table for each image and the code calls through it by position, so the order
// and signatures of the members must stay as they are, even for those not called here.
struct XImageFuncs {
  XImage* (*create_image)(...);
  int (*destroy_image)(XImage*);
  unsigned long (*get_pixel)(XImage*, int, int);
  int (*put_pixel)(XImage*, int, int, unsigned long);
  XImage* (*sub_image)(XImage*, int, int, unsigned int, unsigned int);
  int (*add_pixel)(XImage*, long);
};
// libX11 allocates this struct, while the code here reads the masks and calls through f directly.
// A member added, dropped or resized would shift everything behind it and make those reads land on
// the wrong bytes.
struct XImage {
  int width, height;
  int xoffset;
  int format;
  char* data;
  int byte_order;
  int bitmap_unit;
  int bitmap_bit_order;
  int bitmap_pad;
  int depth;
  int bytes_per_line;
  int bits_per_pixel;
  unsigned long red_mask;
  unsigned long green_mask;
  unsigned long blue_mask;
  char* obdata;
  XImageFuncs f;
};

struct XAnyEvent {
  int type;
  unsigned long serial;
  XBool send_event;
  Display* display;
  XID window;
};
// Key and button events have the same layout up to the last member, so one struct serves both;
// only the meaning of detail differs.
struct XKeyOrButtonEvent {
  int type;
  unsigned long serial;
  XBool send_event;
  Display* display;
  XID window;
  XID root;
  XID subwindow;
  unsigned long time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  unsigned int detail;  // the keycode or the button
  XBool same_screen;
};
// Here event is the window the notice was selected on and window is the one that was mapped. The
// two differ when the root is watched for its children.
struct XMapEvent {
  int type;
  unsigned long serial;
  XBool send_event;
  Display* display;
  XID event;
  XID window;
  XBool override_redirect;
};
struct XClientMessageEvent {
  int type;
  unsigned long serial;
  XBool send_event;
  Display* display;
  XID window;
  Atom message_type;
  int format;
  long l[5];
};
// XNextEvent writes a whole event whatever its type, so pad keeps the union at 24 longs, 192 bytes
// on 64-bit Linux. A smaller union would let the library write past the end of a local XEvent.
union XEvent {
  int type;
  XAnyEvent xany;
  XKeyOrButtonEvent xkey;
  XMapEvent xmap;
  XClientMessageEvent xclient;
  long pad[24];
};
struct XErrorEvent {
  int type;
  Display* display;
  XID resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

// These numbers are compared with XEvent::type. The masks further down are separate bits used to
// select events, so KeyPress is 2 while KeyPressMask is bit 0.
constexpr int KeyPress = 2;
constexpr int ButtonPress = 4;
constexpr int ButtonRelease = 5;
constexpr int Expose = 12;
constexpr int MapNotify = 19;
constexpr int ClientMessage = 33;
constexpr long KeyPressMask = 1L << 0;
constexpr long ButtonPressMask = 1L << 2;
constexpr long ButtonReleaseMask = 1L << 3;
constexpr long ExposureMask = 1L << 15;
constexpr long StructureNotifyMask = 1L << 17;
constexpr long SubstructureNotifyMask = 1L << 19;
constexpr int ZPixmap = 2;
constexpr int PropModeReplace = 0;
constexpr Atom XA_ATOM = 4;
constexpr Atom XA_STRING = 31;
constexpr Atom XA_WM_NAME = 39;
constexpr Atom XA_WM_NORMAL_HINTS = 40;
constexpr Atom XA_WM_SIZE_HINTS = 41;
constexpr long PMinSize = 1L << 4;
constexpr long PMaxSize = 1L << 5;
constexpr unsigned long AllPlanes = ~0UL;

// ---- The entry points, found once per process.
struct Xlib {
  Status (*XInitThreads)();
  Display* (*XOpenDisplay)(const char*);
  int (*XCloseDisplay)(Display*);
  int (*XDefaultScreen)(Display*);
  XID (*XRootWindow)(Display*, int);
  Visual* (*XDefaultVisual)(Display*, int);
  int (*XDefaultDepth)(Display*, int);
  GC (*XDefaultGC)(Display*, int);
  XID(*XCreateSimpleWindow)
  (Display*, XID, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  Pixmap (*XCreatePixmap)(Display*, Drawable, unsigned, unsigned, unsigned);
  int (*XFreePixmap)(Display*, Pixmap);
  int (*XSetWindowBackgroundPixmap)(Display*, XID, Pixmap);
  XImage* (*XCreateImage)(Display*, Visual*, unsigned, int, int, char*, unsigned, unsigned, int,
                          int);
  int (*XPutImage)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned);
  XImage* (*XGetImage)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int);
  int (*XMapWindow)(Display*, XID);
  int (*XDestroyWindow)(Display*, XID);
  int (*XSelectInput)(Display*, XID, long);
  Atom (*XInternAtom)(Display*, const char*, XBool);
  int (*XChangeProperty)(Display*, XID, Atom, Atom, int, int, const unsigned char*, int);
  int (*XGetWindowProperty)(Display*, XID, Atom, long, long, XBool, Atom, Atom*, int*,
                            unsigned long*, unsigned long*, unsigned char**);
  int (*XFree)(void*);
  Status (*XSetWMProtocols)(Display*, XID, Atom*, int);
  int (*XPending)(Display*);
  int (*XNextEvent)(Display*, XEvent*);
  int (*XFlush)(Display*);
  int (*XSync)(Display*, XBool);
  int (*XConnectionNumber)(Display*);
  Status (*XSendEvent)(Display*, XID, XBool, long, XEvent*);
  KeySym (*XLookupKeysym)(XKeyOrButtonEvent*, int);
  unsigned char (*XKeysymToKeycode)(Display*, KeySym);
  Status (*XQueryTree)(Display*, XID, XID*, XID*, XID**, unsigned*);
  void* (*XSetErrorHandler)(int (*)(Display*, XErrorEvent*));
};

// A request that fails (a window gone while a client looks at it) must not end the process, as
// the default handler would.
int IgnoreError(Display*, XErrorEvent*) {
  return 0;
}

// F is deduced from the table member, so the cast takes whatever signature Xlib declares for it;
// dlsym knows names only and cannot check that the signature is right.
template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// The outcome of the first call is final: a failure is kept and reported again to later callers,
// without another attempt to load. After call_once both statics are only read here, so callers on
// several threads need no further lock.
const Xlib* LoadXlib(std::string* error) {
  static std::once_flag once;
  static Xlib xlib;
  static std::string failure;
  std::call_once(once, [] {
    // The handle is not closed, since the table holds pointers into the library for the rest of
    // the process.
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("libX11 could not be loaded: ") + (why ? why : "unknown reason");
      return;
    }
// The name is used both as the symbol and as the table member, so the two cannot drift apart. The
// return leaves the lambda at the first missing symbol, with failure set; call_once still counts
// that as done. A new member of Xlib needs its own line below, or its pointer stays null.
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
    // Xlib keeps one error handler for the process, not one per connection, so setting it once
    // here covers each display opened later.
    xlib.XSetErrorHandler(IgnoreError);
  });
  if (!failure.empty()) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  return &xlib;
}

// The pixel value of a colour in a true-colour format with these masks.
unsigned long PixelOf(COLORREF c, const XImage& image) {
  // Moves an 8-bit component up to the lowest set bit of its mask. With masks 0xFF0000, 0xFF00 and
  // 0xFF the shifts are 16, 8 and 0, so RGB(0x12, 0x34, 0x56) becomes 0x123456. A zero mask must
  // return early, because the loop would find no set bit to stop at.
  auto place = [](uint8_t v, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    return (static_cast<unsigned long>(v) << shift) & mask;
  };
  return place(GetRValue(c), image.red_mask) | place(GetGValue(c), image.green_mask) |
         place(GetBValue(c), image.blue_mask);
}

// The reverse of place in PixelOf: pixel 0x123456 with mask 0xFF00 gives 0x3400, shifted down by 8
// to 0x34. A zero mask gives 0 for the same reason as there.
uint8_t ComponentOf(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  return static_cast<uint8_t>((pixel & mask) >> shift);
}

// Each code point below 0x100 becomes the one byte of the same value, and a higher one becomes a
// question mark: U+00E9 turns into byte 0xE9, U+20AC into '?'.
std::string Latin1Of(std::string_view utf8) {
  std::string out;
  for (char32_t c : DecodeUtf8(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// The state of one connection. The atoms are interned once in Open, as each lookup may cost a
// round trip to the server. Impl has no destructor of its own; closing the display is left to
// ~XDisplay.
struct XDisplay::Impl {
  const Xlib* x = nullptr;
  Display* display = nullptr;
  int screen = 0;
  XID root = 0;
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
  // The windows made by ShowImageWindow and not yet destroyed, each with the pixmap that has to be
  // freed along with it.
  std::vector<Shown> shown;
};

XDisplay::XDisplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Windows and pixmaps go first, because their requests need the connection that XCloseDisplay
// ends.
XDisplay::~XDisplay() {
  for (const Impl::Shown& s : impl_->shown) {
    impl_->x->XDestroyWindow(impl_->display, s.window);
    impl_->x->XFreePixmap(impl_->display, s.pixmap);
  }
  impl_->x->XCloseDisplay(impl_->display);
}

std::unique_ptr<XDisplay> XDisplay::Open(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  // Checked before LoadXlib, so that a process without a display does not load the library at all.
  if (name == nullptr || name[0] == '\0') {
    if (error != nullptr) *error = "No display is available: DISPLAY is not set";
    return nullptr;
  }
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
  // The last argument 0 asks the server to create the atom if it does not exist yet, so a name no
  // other client has used still gets a value.
  impl->wm_protocols = x->XInternAtom(display, "WM_PROTOCOLS", 0);
  impl->wm_delete = x->XInternAtom(display, "WM_DELETE_WINDOW", 0);
  impl->net_wm_name = x->XInternAtom(display, "_NET_WM_NAME", 0);
  impl->utf8_string = x->XInternAtom(display, "UTF8_STRING", 0);
  impl->net_wm_window_type = x->XInternAtom(display, "_NET_WM_WINDOW_TYPE", 0);
  impl->net_wm_window_type_dialog = x->XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", 0);
  return std::unique_ptr<XDisplay>(new XDisplay(std::move(impl)));
}

// The window is set up completely, with background, titles, hints and event selection, before it
// is mapped. X accepts no window or pixmap of zero width or height, so the image must be at least
// 1 by 1.
XWindowId XDisplay::ShowImageWindow(const Image& image, const std::string& title) {
  Impl& d = *impl_;
  const auto w = static_cast<unsigned>(image.Width());
  const auto h = static_cast<unsigned>(image.Height());
  const int depth = d.x->XDefaultDepth(d.display, d.screen);
  const XID window = d.x->XCreateSimpleWindow(d.display, d.root, 0, 0, w, h, 0, 0, 0);

  // The picture, into a pixmap that becomes the window's background.
  const Pixmap pixmap = d.x->XCreatePixmap(d.display, window, w, h, static_cast<unsigned>(depth));
  // Four bytes a pixel, matching the 32-bit row padding given to XCreateImage: a 3 by 2 image
  // takes 24 bytes. The memory must come from the malloc family, because destroy_image releases
  // it. The cast makes the product a size_t, so it does not wrap at 32 bits.
  char* data = static_cast<char*>(std::calloc(static_cast<size_t>(w) * h, 4));
  XImage* ximage = d.x->XCreateImage(d.display, d.x->XDefaultVisual(d.display, d.screen),
                                     static_cast<unsigned>(depth), ZPixmap, 0, data, w, h, 32, 0);
  if (ximage != nullptr) {
    for (int32_t y = 0; y < image.Height(); ++y) {
      for (int32_t x = 0; x < image.Width(); ++x) {
        ximage->f.put_pixel(ximage, x, y, PixelOf(image.At(x, y), *ximage));
      }
    }
    // XPutImage copies the pixels into the request, so the image can be destroyed right after it.
    d.x->XPutImage(d.display, pixmap, d.x->XDefaultGC(d.display, d.screen), ximage, 0, 0, 0, 0, w,
                   h);
    ximage->f.destroy_image(ximage);  // frees data too
  } else {
    // No XImage took ownership of data, so it is released here.
    std::free(data);
  }
  d.x->XSetWindowBackgroundPixmap(d.display, window, pixmap);

  // The title is stored twice: as Latin-1 in WM_NAME for window managers that read only the old
  // property, and as the UTF-8 it came in, which TitleOf reads back.
  const std::string latin1 = Latin1Of(title);
  d.x->XChangeProperty(d.display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(latin1.data()),
                       static_cast<int>(latin1.size()));
  d.x->XChangeProperty(d.display, window, d.net_wm_name, d.utf8_string, 8, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(title.data()),
                       static_cast<int>(title.size()));
  // Xlib takes items of format 32 as longs, even where a long has 64 bits, so the atom is passed
  // as a long and the count is 1 item, not a number of bytes.
  const long type = static_cast<long>(d.net_wm_window_type_dialog);
  d.x->XChangeProperty(d.display, window, d.net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(&type), 1);
  // A fixed size: the minimum and the maximum are the size.
  long hints[18] = {};
  // The property is an array of 18 longs: the flags at 0, the minimum width and height at 5 and 6,
  // the maximum at 7 and 8. For a 320 by 200 image, 5 and 7 hold 320, 6 and 8 hold 200.
  hints[0] = PMinSize | PMaxSize;
  hints[5] = hints[7] = static_cast<long>(w);
  hints[6] = hints[8] = static_cast<long>(h);
  d.x->XChangeProperty(d.display, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, 32, PropModeReplace,
                       reinterpret_cast<const unsigned char*>(hints), 18);
  // With this protocol set, a window manager asks for the close with a ClientMessage, which
  // PollEvent reports as Close, instead of cutting the connection.
  Atom protocols[] = {d.wm_delete};
  d.x->XSetWMProtocols(d.display, window, protocols, 1);
  // Selected before the window is mapped, or its MapNotify and first Expose could be missed.
  // ClientMessage has no mask and arrives regardless.
  d.x->XSelectInput(
      d.display, window,
      KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask);
  d.x->XMapWindow(d.display, window);
  d.x->XFlush(d.display);
  d.shown.push_back({window, pixmap});
  return window;
}

void XDisplay::DestroyWindow(XWindowId window) {
  Impl& d = *impl_;
  for (auto it = d.shown.begin(); it != d.shown.end(); ++it) {
    // Only windows in shown are destroyed; an id that is unknown or already destroyed falls
    // through to the sync.
    if (it->window != window) continue;
    d.x->XDestroyWindow(d.display, it->window);
    d.x->XFreePixmap(d.display, it->pixmap);
    d.shown.erase(it);
    break;
  }
  // Waits until the server has handled the requests, so the window is gone when this returns. The
  // 0 keeps events already queued, which may still name the destroyed window.
  d.x->XSync(d.display, 0);
}

int XDisplay::Fd() const {
  return impl_->x->XConnectionNumber(impl_->display);
}

// Takes at most one event per call. An event of no interest comes back with kind Other, so a
// caller that drains the queue must go on until it gets nullopt, not until it sees Other.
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
      out.at = POINT{e.xkey.x, e.xkey.y};
      break;
    case KeyPress:
      out.kind = XWindowEvent::Kind::KeyPress;
      // Index 0 is the key's symbol without modifiers, so Shift does not change the result.
      out.keysym = d.x->XLookupKeysym(&e.xkey, 0);
      break;
    case ClientMessage:
      // Both checks are needed: WM_PROTOCOLS messages carry other protocols too, with the one
      // meant in the first long.
      if (e.xclient.message_type == d.wm_protocols &&
          static_cast<Atom>(e.xclient.l[0]) == d.wm_delete) {
        out.kind = XWindowEvent::Kind::Close;
      }
      break;
    case MapNotify:
      out.kind = XWindowEvent::Kind::Map;
      // The common window field of a MapNotify is the one it was selected on, the root after
      // WatchTopLevels, so the mapped window is taken from xmap.
      out.window = e.xmap.window;
      break;
    default:
      break;
  }
  return out;
}

bool XDisplay::WaitReadable(int ms) {
  impl_->x->XFlush(impl_->display);
  // Xlib may already have read events from the socket into its own queue. The descriptor would
  // then look idle, and poll would wait although an event is there.
  if (impl_->x->XPending(impl_->display) > 0) return true;
  pollfd p{Fd(), POLLIN, 0};
  // A negative ms waits without limit and 0 only looks. False means a timeout or a failed poll;
  // true means there is something to read, which need not be an event.
  return ::poll(&p, 1, ms) > 0;
}

// After this, PollEvent also reports windows that other clients map directly under the root. The
// sync makes sure the selection is in force on return, so a window mapped afterwards is not
// missed.
void XDisplay::WatchTopLevels() {
  impl_->x->XSelectInput(impl_->display, impl_->root, SubstructureNotifyMask);
  impl_->x->XSync(impl_->display, 0);
}

std::string XDisplay::TitleOf(XWindowId window) {
  Impl& d = *impl_;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // Offset and length count 32-bit units, so 1024 reads at most 4096 bytes of title. A window
  // without the property, or one that has gone meanwhile, gives an empty string.
  if (d.x->XGetWindowProperty(d.display, window, d.net_wm_name, 0, 1024, 0, d.utf8_string, &type,
                              &format, &count, &after, &data) == 0 &&
      data != nullptr) {
    if (format == 8) title.assign(reinterpret_cast<const char*>(data), count);
    d.x->XFree(data);
  }
  return title;
}

// Compares the direct children of the root only, in the server's order from bottom to top, so the
// lowest of several with the same title wins. Returns 0 when none matches.
XWindowId XDisplay::FindTopLevel(const std::string& title) {
  Impl& d = *impl_;
  XID root = 0;
  XID parent = 0;
  XID* children = nullptr;
  unsigned count = 0;
  XWindowId found = 0;
  if (d.x->XQueryTree(d.display, d.root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == 0; ++i) {
      if (TitleOf(children[i]) == title) found = children[i];
    }
    if (children != nullptr) d.x->XFree(children);
  }
  return found;
}

std::optional<Image> XDisplay::Capture(XWindowId window, int32_t width, int32_t height) {
  Impl& d = *impl_;
  // The server refuses a window that is not viewable or a rectangle reaching outside it; the
  // refusal arrives here as null and becomes nullopt.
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
  ximage->f.destroy_image(ximage);
  return image;
}

// Sends a press and then a release of button 1 at a point relative to the window. Each goes with
// its own mask and so reaches the clients that selected that kind of event, as ShowImageWindow
// does.
void XDisplay::SendClick(XWindowId window, POINT at) {
  Impl& d = *impl_;
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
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

void XDisplay::SendKey(XWindowId window, unsigned long keysym) {
  Impl& d = *impl_;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xkey.type = KeyPress;
  e.xkey.display = d.display;
  e.xkey.window = window;
  e.xkey.root = d.root;
  // Key events carry a keycode, not a keysym, and the receiver translates it back. PollEvent does
  // so without modifiers, so a symbol that needs Shift comes back as the key's plain one.
  e.xkey.detail = d.x->XKeysymToKeycode(d.display, keysym);
  e.xkey.same_screen = 1;
  d.x->XSendEvent(d.display, window, 0, KeyPressMask, &e);
  d.x->XFlush(d.display);
}

void XDisplay::SendClose(XWindowId window) {
  Impl& d = *impl_;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.display = d.display;
  e.xclient.window = window;
  e.xclient.message_type = d.wm_protocols;
  e.xclient.format = 32;
  e.xclient.l[0] = static_cast<long>(d.wm_delete);
  // With an empty mask the server delivers the event to the client that created the window,
  // whatever it selected. The fields match what PollEvent tests for Close.
  d.x->XSendEvent(d.display, window, 0, 0, &e);
  d.x->XFlush(d.display);
}

// More than XFlush: it waits for the server to process everything sent so far, and leaves received
// events in the queue.
void XDisplay::Flush() {
  impl_->x->XSync(impl_->display, 0);
}

}  // namespace quenlo
