#include "input/hotkey_grab.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "input/hotkey_keymap.h"
#include "input/hotkey_x11.h"
#include "input/x11_connection.h"

namespace input {

struct HotkeyGrab::Impl {
  UniqueDisplay display;
  Window root = 0;
  unsigned int numLockMask = 0;
};

std::unique_ptr<HotkeyGrab> HotkeyGrab::open(const char* displayName) {
  auto display = openDisplayIfAvailable(displayName);
  if (!display) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->root = DefaultRootWindow(display.get());
  impl->numLockMask = hotkey_x11::readModifierMap(display.get()).numLockMask;
  // Held keys then repeat as presses only, without the synthetic releases
  // that would end a hold-to-talk dictation.
  XkbSetDetectableAutoRepeat(display.get(), True, nullptr);
  impl->display = std::move(display);
  return std::unique_ptr<HotkeyGrab>(new HotkeyGrab(std::move(impl)));
}

HotkeyGrab::HotkeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HotkeyGrab::~HotkeyGrab() { ungrab(); }

int HotkeyGrab::connectionNumber() const { return ConnectionNumber(impl_->display.get()); }

int HotkeyGrab::grab(std::uint32_t virtualKey, std::uint32_t registrationMask) {
  ungrab();
  Display* display = impl_->display.get();
  if (connectionLost(display)) return kGrabUnavailable;
  const auto keysym = keysymForVirtualKey(virtualKey);
  const KeyCode keycode = keysym ? keycodeForKeysym(display, *keysym) : 0;
  if (keycode == 0) return kGrabUnavailable;
  keycode_ = keycode;
  modifiers_ = xModifiersForRegistration(registrationMask);
  int error = 0;
  {
    X11ErrorTrap trap;
    for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), impl_->numLockMask,
                               LockMask | impl_->numLockMask})
      XGrabKey(display, keycode_, modifiers_ | locks, impl_->root, False, GrabModeAsync, GrabModeAsync);
    error = trap.firstErrorCode(display);
  }
  if (error == 0) return kGrabOK;
  ungrab();
  return error == BadAccess ? kGrabTaken : kGrabUnavailable;
}

void HotkeyGrab::ungrabVariants() {
  Display* display = impl_->display.get();
  X11ErrorTrap trap;
  for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), impl_->numLockMask,
                             LockMask | impl_->numLockMask})
    XUngrabKey(display, keycode_, modifiers_ | locks, impl_->root);
  trap.failed(display);  // waits for the answers; their errors do not matter here
}

void HotkeyGrab::ungrab() {
  if (keycode_ == 0) return;
  ungrabVariants();
  keycode_ = 0;
  modifiers_ = 0;
}

int HotkeyGrab::dispatchPending(const std::function<void(bool pressed)>& onKey) {
  Display* display = impl_->display.get();
  int delivered = 0;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    if (keycode_ == 0 || event.xkey.keycode != keycode_) continue;
    ++delivered;
    if (onKey) onKey(event.type == KeyPress);
  }
  return delivered;
}

std::optional<std::string> HotkeyGrab::activeApplicationClass() {
  Display* display = impl_->display.get();
  X11ErrorTrap trap;
  const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(display, impl_->root, activeAtom, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &remaining, &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (active == 0) return std::nullopt;
  XClassHint hint{};
  std::optional<std::string> name;
  if (XGetClassHint(display, active, &hint)) {
    if (hint.res_class) name = std::string(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (trap.failed(display)) return std::nullopt;  // the window went away meanwhile
  return name;
}

}  // namespace input
