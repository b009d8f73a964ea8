#include "input/hotkey_x11.h"

#include <X11/keysym.h>

#include <mutex>

namespace input::hotkey_x11 {
namespace {

std::mutex& trapLock() {
  static std::mutex mu;
  return mu;
}

thread_local int tTrappedError = 0;

int recordError(Display*, XErrorEvent* event) {
  if (tTrappedError == 0) tTrappedError = event->error_code;
  return 0;
}

}  // namespace

DisplayHandle openDisplay(const char* displayName) {
  static const bool threads = XInitThreads() != 0;
  (void)threads;
  return DisplayHandle(XOpenDisplay(displayName));
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  trapLock().lock();
  tTrappedError = 0;
  previous_ = XSetErrorHandler(recordError);
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(previous_);
  trapLock().unlock();
}

int ErrorTrap::sync() {
  XSync(display_, False);
  const int error = tTrappedError;
  tTrappedError = 0;
  return error;
}

ModifierMap readModifierMap(Display* display) {
  ModifierMap map;
  XModifierKeymap* modifiers = XGetModifierMapping(display);
  if (!modifiers) return map;
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  for (int index = 0; index < 8; ++index) {
    for (int k = 0; k < modifiers->max_keypermod; ++k) {
      const KeyCode code = modifiers->modifiermap[index * modifiers->max_keypermod + k];
      if (code == 0) continue;
      map.bits[code] |= 1u << index;
      if (code == numLock) map.numLockMask |= 1u << index;
    }
  }
  XFreeModifiermap(modifiers);
  return map;
}

}  // namespace input::hotkey_x11
