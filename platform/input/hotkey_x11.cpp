/*
 * Builds a table from keycode to modifier bits out of the X server's modifier map, and notes which
 * of those bits Num Lock sets.
 */
#include "input/hotkey_x11.h"

#include <X11/keysym.h>

#include "input/x11_connection.h"

namespace input::hotkey_x11 {

ModifierMap readModifierMap(Display* display) {
  ModifierMap map;
  XModifierKeymap* modifiers = XGetModifierMapping(display);
  if (!modifiers) return map;
  const KeyCode numLock = keycodeForKeysym(display, XK_Num_Lock);
  for (int index = 0; index < 8; ++index) {
    for (int k = 0; k < modifiers->max_keypermod; ++k) {
      const KeyCode code = modifiers->modifiermap[index * modifiers->max_keypermod + k];
      // Zero marks an unused slot; skipping it also keeps a numLock of 0 (no such key) from
      // matching.
      if (code == 0) continue;
      map.bits[code] |= 1u << index;
      if (code == numLock) map.numLockMask |= 1u << index;
    }
  }
  XFreeModifiermap(modifiers);
  return map;
}

}  // namespace input::hotkey_x11
