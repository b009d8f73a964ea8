#pragma once
// WindowManagerWatch tells its owner when a window manager takes the screen
// or leaves it: the default screen's manager selection WM_S<n>, which a
// window manager holds while it runs, changing owner. It reads the change
// off the toolkit's own display connection, so `onChange` runs on the main
// thread from the toolkit's event dispatch, once per change.
//
// Main thread only; needs ensureToolkit(). Listens from construction until
// destruction.

#include <functional>

namespace appkit {

class WindowManagerWatch {
 public:
  explicit WindowManagerWatch(std::function<void()> onChange);
  ~WindowManagerWatch();
  WindowManagerWatch(const WindowManagerWatch&) = delete;
  WindowManagerWatch& operator=(const WindowManagerWatch&) = delete;

  struct State;

 private:
  State* state_;  // owned; handed to GDK's event filter by address
};

}  // namespace appkit
