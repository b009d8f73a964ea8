#pragma once
// Xlib plumbing shared by the hot-key sources of this folder (not part of
// the layer's interface): one owned display connection, a trap for the
// asynchronous errors of a request, and the keyboard's modifier map.

#include <X11/Xlib.h>

#include <memory>
#include <set>

namespace input::hotkey_x11 {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to `displayName` (null: $DISPLAY), or null. Xlib is
// made thread-aware first, as each hot-key thread has its own connection.
DisplayHandle openDisplay(const char* displayName);

// Catches the X errors of the requests made while it lives. Xlib's error
// handler is process-wide: traps of all threads take turns, and errors of
// other threads during a trap are dropped rather than ending the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer what was sent; the first error code, or 0.
  int sync();

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

// The X modifier bits of the keyboard's modifier keys and of Num Lock.
struct ModifierMap {
  unsigned int numLockMask = 0;
  // For each keycode the modifier bits its key sets (0 for other keys).
  unsigned int bits[256] = {};
};
ModifierMap readModifierMap(Display* display);

}  // namespace input::hotkey_x11
