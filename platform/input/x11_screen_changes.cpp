/*
 * Turns RandR events into calls of onChange on a reader thread. The constructor opens the display
 * and selects the events before starting that thread, which from then on is the connection's sole
 * user. The destructor wakes the reader through an eventfd and joins it.
 */
#include "input/x11_screen_changes.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/unique_fd.h"
#include "input/input_error.h"
#include "input/x11_display_handle.h"

namespace input {

struct ScreenChangeWatcher::State {
  std::function<void()> onChange;
  UniqueDisplay display;
  int eventBase = 0;
  foundation::UniqueFd stop;
  std::thread reader;

  // Reads the connection until told to stop; a broken connection ends it too.
  void read() {
    pollfd fds[2] = {{ConnectionNumber(display.get()), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      bool changed = false;
      // Events already in Xlib's queue no longer make the socket readable, so the queue is emptied
      // before poll sleeps again.
      while (XPending(display.get())) {
        XEvent event;
        XNextEvent(display.get(), &event);
        // The server assigns the base at run time: with base 89, RRScreenChangeNotify (0) arrives
        // as 89 and RRNotify (1) as 90.
        if (event.type == eventBase + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&event);
          changed = true;
        } else if (event.type == eventBase + RRNotify) {
          changed = true;
        }
      }
      if (changed) onChange();
    }
  }
};

ScreenChangeWatcher::ScreenChangeWatcher(std::function<void()> onChange, const std::optional<std::string>& display)
    : state_(std::make_unique<State>()) {
  state_->onChange = std::move(onChange);
  state_->display = openDisplay(display);
  Display* d = state_->display.get();
  int errorBase = 0;
  if (!XRRQueryExtension(d, &state_->eventBase, &errorBase))
    throw InputError("the X display " + std::string(DisplayString(d)) + " has no RandR extension");
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Without the flush the selection could stay in Xlib's output buffer while the reader sleeps in
  // poll.
  XFlush(d);
  state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->stop) throw InputError("cannot watch the screens: no event descriptor");
  // The raw pointer stays valid because the destructor joins before state_ is released.
  state_->reader = std::thread([state = state_.get()] { state->read(); });
}

ScreenChangeWatcher::~ScreenChangeWatcher() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->stop.get(), &one, sizeof one);
  state_->reader.join();
}

}  // namespace input
