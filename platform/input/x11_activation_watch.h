#pragma once
// ActivationWatch tells its owner when the desktop brings an application to
// the front: the window manager changing _NET_ACTIVE_WINDOW on the root
// window, which X11 reports as a PropertyNotify. The application is read
// when the change is handled (X11Desktop::frontmostApplication), so changes
// that come together report the last of them.
//
//   input::ActivationWatch watch([](const input::RunningApplication& app) { ... }, std::nullopt);
//   loop.watch(watch.connectionNumber(), readable, [&] { watch.dispatchEvents(); });
//
// Keeps a display connection of its own, which the owner's loop polls;
// `onActivate` runs inside dispatchEvents(). One thread uses it. Throws
// InputError when the display cannot be opened.

#include <functional>
#include <optional>
#include <string>

#include "input/x11_desktop.h"

namespace input {

class ActivationWatch {
 public:
  ActivationWatch(std::function<void(const RunningApplication&)> onActivate, const std::optional<std::string>& displayName);

  int connectionNumber() const;
  // Handles the events received so far; returns at once when there are none.
  void dispatchEvents();

 private:
  std::function<void(const RunningApplication&)> onActivate_;
  X11Desktop desktop_;
  unsigned long activeAtom_ = 0;  // Xlib's Atom
};

}  // namespace input
