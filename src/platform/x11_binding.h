// libX11's C binding, as far as quenlo uses it: the few types, constants and entry points,
// declared as the X protocol's C binding defines them for 64-bit Linux, so that nothing includes
// an X header and the library builds without one. LoadXlib loads libX11 with dlopen the first
// time it is called and finds every entry point once per process; the modal windows (x11_posix.cpp)
// and the tests that play the user use the same table.
#pragma once

#include <string>

namespace quenlo::x11 {

using XID = unsigned long;
using Atom = unsigned long;
using Drawable = XID;
using Pixmap = XID;
using KeySym = unsigned long;
using XBool = int;
using Status = int;
struct Display;
struct Visual;
struct GCStruct;
using GC = GCStruct*;

struct XImage;
struct XImageFuncs {
  XImage* (*create_image)(...);
  int (*destroy_image)(XImage*);
  unsigned long (*get_pixel)(XImage*, int, int);
  int (*put_pixel)(XImage*, int, int, unsigned long);
  XImage* (*sub_image)(XImage*, int, int, unsigned int, unsigned int);
  int (*add_pixel)(XImage*, long);
};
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

// The entry points, found once per process.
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

// The entry points, or null with the reason in error (when error is not null) when libX11
// cannot be loaded or lacks one.
const Xlib* LoadXlib(std::string* error);

}  // namespace quenlo::x11
