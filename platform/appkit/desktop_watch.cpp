#include "appkit/desktop_watch.h"

#include <gdk/gdkx.h>

namespace appkit {

struct DesktopWatch::State {
  std::function<void()> onChange;
  GdkWindow* root = nullptr;
  Atom activeWindow = 0;
  Atom currentDesktop = 0;
};

namespace {

GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(raw);
  const auto* state = static_cast<const DesktopWatch::State*>(data);
  if (event->type == PropertyNotify &&
      (event->xproperty.atom == state->activeWindow || event->xproperty.atom == state->currentDesktop))
    state->onChange();
  return GDK_FILTER_CONTINUE;
}

}  // namespace

DesktopWatch::DesktopWatch(std::function<void()> onChange) : state_(new State{std::move(onChange)}) {
  GdkDisplay* display = gdk_display_get_default();
  state_->root = gdk_get_default_root_window();
  state_->activeWindow = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
  state_->currentDesktop = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CURRENT_DESKTOP");
  // GDK selects property changes on the root for its own use; asking again
  // keeps whatever else it selected there.
  gdk_window_set_events(state_->root,
                        static_cast<GdkEventMask>(gdk_window_get_events(state_->root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(state_->root, filter, state_);
  gdk_display_flush(display);  // the selection holds from now on, not from the next request
}

DesktopWatch::~DesktopWatch() {
  gdk_window_remove_filter(state_->root, filter, state_);
  delete state_;
}

}  // namespace appkit
