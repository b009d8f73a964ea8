#pragma once
// A connection to the X server and the few Xlib helpers the input layer
// shares. The connection is owned by one thread at a time; nothing here is
// safe to call on one connection from two threads at once.
//
// Xlib's error handler is process-wide: the layer installs one (at the first
// connection, and again whenever a trap starts) that records errors for an
// active X11ErrorTrap on the calling thread and otherwise ignores them, so a
// window that vanishes mid-request does not end the process as Xlib's
// default handler would.
//
// A server that goes away does not end the process either: each connection
// the layer opens (and any handed to keepAfterLoss) is marked lost at its
// first I/O error instead of exiting as Xlib would. Xlib then keeps the
// connection locked for the thread that met the loss: a call from any other
// thread waits for ever, so an owner that more than one thread uses asks
// connectionLost() before each call, and closing a lost connection only
// closes its socket. A server that goes away while a connection opens
// fails that open alone.

#include <X11/Xlib.h>

#include "input/x11_display_handle.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace input {

// Opens `name` (null: $DISPLAY) with Xlib alone, without the setup try
// first: no thread and no bound. For a forked child, which may start no
// thread, opening a display its parent has just used (the lock below is
// then the child's alone). A server that goes away while the connection
// opens (Xlib's own open, or the setup of the Generic Event Extension that
// follows) makes it fail and counts as a lost connection.
UniqueDisplay openDisplayUntried(const char* name);

// Held while an extension is first set up on a connection, and by every
// close of the layer's connections. libXi, and libXext for the Generic
// Event Extension (which each open of the layer sets up), keep one list of
// connections for the whole process, which they make when the first comes
// and free when the last closes, with no lock of their own: a setup and a
// close on two threads at once would use a freed list. Any thread, not
// while holding it already; an extension's later calls need no lock. In a
// forked child, which has one thread, it holds nothing.
std::unique_lock<std::mutex> lockExtensionLists();

// Records the X errors raised on this thread while it lives.
class X11ErrorTrap {
 public:
  X11ErrorTrap();
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // XSyncs `display`, then tells whether any error came in.
  bool failed(Display* display);
  // XSyncs `display`, then gives the code of the first error that came in, or 0.
  int firstErrorCode(Display* display);

 private:
  X11ErrorTrap* previous_;
  int errors_ = 0;
  int firstError_ = 0;
  friend int recordX11Error(Display*, XErrorEvent*);
};

// The keycode that yields `keysym` (the first in the map's column order, as
// XKeysymToKeycode answers), or 0, from the core keyboard map asked of the
// server now. Not XKeysymToKeycode: its XKB lookup reads a map it never got
// when the server goes away in the middle of the call, and crashes.
unsigned char keycodeForKeysym(Display* display, unsigned long keysym);

Atom internAtom(Display* display, const char* name);
std::string atomName(Display* display, Atom atom);

// A window property as 32-bit values (CARDINAL, WINDOW, ATOM lists), or none
// when the window has no such property of that type.
std::optional<std::vector<unsigned long>> longProperty(Display* display, Window window, Atom property, Atom type);

// The process id in _NET_WM_PID of `window`, or none.
std::optional<int> windowPid(Display* display, Window window);

}  // namespace input
