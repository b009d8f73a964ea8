#include "input/x11_activation_watch.h"

#include <X11/Xlib.h>

#include "input/x11_connection.h"

namespace input {

ActivationWatch::ActivationWatch(std::function<void(const RunningApplication&)> onActivate,
                                 const std::optional<std::string>& displayName)
    : onActivate_(std::move(onActivate)), desktop_(displayName) {
  Display* x = desktop_.display();
  activeAtom_ = internAtom(x, "_NET_ACTIVE_WINDOW");
  // The root window's event mask is per connection, and this connection is
  // ours alone: setting it takes nothing from anyone else.
  XSelectInput(x, DefaultRootWindow(x), PropertyChangeMask);
  XFlush(x);
}

int ActivationWatch::connectionNumber() const { return ConnectionNumber(desktop_.display()); }

void ActivationWatch::dispatchEvents() {
  Display* x = desktop_.display();
  // Reading the application makes requests, whose replies may bring more
  // events into Xlib's queue, where polling the connection cannot see them:
  // go on until the queue is empty.
  for (;;) {
    bool activated = false;
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == PropertyNotify && event.xproperty.atom == activeAtom_ &&
          event.xproperty.state == PropertyNewValue)
        activated = true;
    }
    if (!activated) return;
    // Read once per batch: the property holds the latest activation only.
    if (const auto app = desktop_.frontmostApplication()) onActivate_(*app);
  }
}

}  // namespace input
