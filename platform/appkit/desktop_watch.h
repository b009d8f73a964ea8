#pragma once
// DesktopWatch tells its owner when the desktop brings another window to the
// front or switches to another workspace: the window manager changing
// _NET_ACTIVE_WINDOW or _NET_CURRENT_DESKTOP on the root window. It reads
// the change off the toolkit's own display connection, so `onChange` runs
// on the main thread from the toolkit's event dispatch, once per change.
//
// Main thread only; needs ensureToolkit(). Listens from construction until
// destruction.

#include <functional>

namespace appkit {

class DesktopWatch {
 public:
  explicit DesktopWatch(std::function<void()> onChange);
  ~DesktopWatch();
  DesktopWatch(const DesktopWatch&) = delete;
  DesktopWatch& operator=(const DesktopWatch&) = delete;

  struct State;

 private:
  State* state_;  // owned; handed to GDK's event filter by address
};

}  // namespace appkit
