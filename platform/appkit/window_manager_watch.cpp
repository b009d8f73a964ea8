#include "appkit/window_manager_watch.h"

#include <string>

#include <gdk/gdkx.h>
#include <X11/extensions/Xfixes.h>

namespace appkit {

struct WindowManagerWatch::State {
  std::function<void()> onChange;
  GdkWindow* root = nullptr;
  Atom selection = 0;
  int fixesEvents = 0;  // the XFixes extension's first event code; -1 without it
};

namespace {

GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(raw);
  const auto* state = static_cast<const WindowManagerWatch::State*>(data);
  if (state->fixesEvents >= 0 && event->type == state->fixesEvents + XFixesSelectionNotify &&
      reinterpret_cast<const XFixesSelectionNotifyEvent*>(event)->selection == state->selection)
    state->onChange();
  // The toolkit turns every selection notice into an owner change of its own.
  return GDK_FILTER_CONTINUE;
}

}  // namespace

WindowManagerWatch::WindowManagerWatch(std::function<void()> onChange) : state_(new State{std::move(onChange)}) {
  GdkDisplay* display = gdk_display_get_default();
  state_->root = gdk_get_default_root_window();
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  state_->selection = gdk_x11_get_xatom_by_name_for_display(display, ("WM_S" + std::to_string(screen)).c_str());
  int errors = 0;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  if (!XFixesQueryExtension(xdisplay, &state_->fixesEvents, &errors)) {
    state_->fixesEvents = -1;
    return;
  }
  // Per selection: the toolkit's own watches of other selections stay.
  XFixesSelectSelectionInput(xdisplay, GDK_WINDOW_XID(state_->root), state_->selection,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  gdk_window_add_filter(state_->root, filter, state_);
  gdk_display_flush(display);  // the selection holds from now on, not from the next request
}

// The selection's notices stay selected: they are the connection's, which
// other watches may share, and the toolkit passes over those it has no use for.
WindowManagerWatch::~WindowManagerWatch() {
  if (state_->fixesEvents >= 0) gdk_window_remove_filter(state_->root, filter, state_);
  delete state_;
}

}  // namespace appkit
