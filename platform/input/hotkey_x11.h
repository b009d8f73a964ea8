#pragma once
// The keyboard's modifier map, shared by the hot-key sources of this folder
// (not part of the layer's interface). Their connections and error traps
// are the layer's own (x11_connection.h).

#include <X11/Xlib.h>

namespace input::hotkey_x11 {

// The X modifier bits of the keyboard's modifier keys and of Num Lock.
struct ModifierMap {
  unsigned int numLockMask = 0;
  // For each keycode the modifier bits its key sets (0 for other keys).
  unsigned int bits[256] = {};
};
ModifierMap readModifierMap(Display* display);

}  // namespace input::hotkey_x11
