#pragma once
// What the bar's window tests read off the X display: a window's place on
// the root, its bounding and input shapes, the stacking order, a plain
// window of another program, the pointer moved and clicked through XTest,
// a compositing manager (Debian's xcompmgr) started for the test and
// stopped by its process id, and the wait at a test's end until the windows
// it showed are gone. Test code only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "appkit/toolkit.h"
#include "foundation/geometry.h"
#include "support/wait_until.h"

// Last: Xlib's macros (None, Bool, Status) clash with names of other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace stenor::testing {

using foundation::CGRect;

// The window's rectangle on the root window, in X11 coordinates (y down);
// absent while it is not shown.
inline std::optional<CGRect> rootGeometry(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return CGRect(x, y, attributes.width, attributes.height);
}

// The whole pixels an X window takes for a frame.
inline CGRect onPixels(const CGRect& r) {
  return CGRect(std::lround(r.minX()), std::lround(r.minY()), std::lround(r.width()), std::lround(r.height()));
}

// Index of the window among the root's children, bottom to top; -1 when it
// is not one of them.
inline int stackIndex(Display* display, Window window) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  int index = -1;
  for (unsigned i = 0; i < count; ++i)
    if (children[i] == window) index = static_cast<int>(i);
  if (children != nullptr) XFree(children);
  return index;
}

// The rectangles of a window's shape (ShapeBounding or ShapeInput), in the
// window's own coordinates. A window without a shape has one rectangle, the
// whole window; an emptied shape has none.
inline std::vector<CGRect> shapeRectangles(Display* display, Window window, int kind) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, kind, &count, &ordering);
  std::vector<CGRect> out;
  for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
  if (rects != nullptr) XFree(rects);
  return out;
}

inline bool shapeContains(const std::vector<CGRect>& shape, double x, double y) {
  for (const CGRect& r : shape)
    if (x >= r.minX() && x < r.maxX() && y >= r.minY() && y < r.maxY()) return true;
  return false;
}

// The window of the root's that the display has the pointer in; 0 over
// the root itself.
inline Window windowUnderPointer(Display* display) {
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
  return child;
}

inline void movePointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

inline void click(Display* display, int x, int y, unsigned button = 1) {
  movePointer(display, x, y);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

// A plain window of another program: mapped, raised and given the focus;
// it records the button presses it receives.
class PlainClient {
 public:
  PlainClient(int x = 100, int y = 100, int width = 400, int height = 300) : display_(XOpenDisplay(nullptr)) {
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), x, y, width, height, 0, 0,
                                  WhitePixel(display_, screen));
    XSelectInput(display_, window_, ButtonPressMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~PlainClient() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }
  Window focus() const {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }
  // Button presses that reached this window since the last call.
  int takePresses() {
    int presses = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress) ++presses;
    }
    return presses;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// Debian's xcompmgr as the display's compositing manager, running until
// the object goes; it owns the selection _NET_WM_CM_S0 once it is ready.
class CompositingManager {
 public:
  CompositingManager() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      _exit(127);
    }
    Display* display = XOpenDisplay(nullptr);
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    support::waitUntil([&] { return XGetSelectionOwner(display, selection) != 0 || exited(); });
    XCloseDisplay(display);
  }
  ~CompositingManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  CompositingManager(const CompositingManager&) = delete;
  CompositingManager& operator=(const CompositingManager&) = delete;

  static bool installed() { return access("/usr/bin/xcompmgr", X_OK) == 0; }

 private:
  bool exited() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    ADD_FAILURE() << "xcompmgr ended at start";
    return true;
  }
  pid_t pid_ = 0;
};

// The root's children that are shown, read under a grab of the server so
// that none goes between the listing and the reading.
inline std::vector<Window> shownTopLevels(Display* display) {
  XGrabServer(display);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  std::vector<Window> shown;
  for (unsigned i = 0; i < count; ++i)
    if (rootGeometry(display, children[i])) shown.push_back(children[i]);
  if (children != nullptr) XFree(children);
  XUngrabServer(display);
  XSync(display, False);
  return shown;
}

// The windows shown when it is made, for a test to wait at its end until
// every window it showed is gone. A window the toolkit destroys stays on
// the display until the toolkit's connection sends its requests, which
// nothing does once the test's bar is gone, and a test after it in the same
// process would find it there.
class ShownWindowsBefore {
 public:
  ShownWindowsBefore() : display_(XOpenDisplay(nullptr)), before_(shownTopLevels(display_)) {}
  ~ShownWindowsBefore() { XCloseDisplay(display_); }
  ShownWindowsBefore(const ShownWindowsBefore&) = delete;
  ShownWindowsBefore& operator=(const ShownWindowsBefore&) = delete;

  void awaitTheOthersGone() {
    support::waitUntil([&] {
      appkit::pumpEvents(std::chrono::milliseconds(5));
      gdk_display_sync(gdk_display_get_default());
      for (Window window : shownTopLevels(display_))
        if (std::find(before_.begin(), before_.end(), window) == before_.end()) return false;
      return true;
    });
  }

 private:
  Display* display_;
  std::vector<Window> before_;
};

// The text of the tool tip the toolkit shows now, if any.
inline std::optional<std::string> shownToolTip() {
  std::optional<std::string> text;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!gtk_widget_get_mapped(window) || gtk_window_get_type_hint(GTK_WINDOW(window)) != GDK_WINDOW_TYPE_HINT_TOOLTIP)
      continue;
    // Its label is somewhere inside.
    std::vector<GtkWidget*> pending{window};
    while (!pending.empty() && !text) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) text = gtk_label_get_text(GTK_LABEL(widget));
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next) pending.push_back(GTK_WIDGET(child->data));
        g_list_free(children);
      }
    }
  }
  g_list_free(toplevels);
  return text;
}

}  // namespace stenor::testing
