#pragma once
// What the bar's window tests read off the X display: a window's place on
// the root, its bounding and input shapes, the window tree and its stacking
// order, a plain window of another program, the pointer moved and clicked
// through XTest, and the desktop's programs started for the test and
// stopped by their process ids: a compositing manager (Debian's xcompmgr)
// and a window manager that frames windows (Debian's openbox, on a display
// of the test's own), and the wait at a test's end until the windows it
// showed are gone. Test code only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "appkit/toolkit.h"
#include "foundation/geometry.h"
#include "support/private_x_server.h"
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

// The whole pixels an X window takes for a frame: each edge on its nearest pixel.
inline CGRect onPixels(const CGRect& r) {
  const auto pixel = [](double edge) { return std::floor(edge + 0.5); };
  return CGRect(pixel(r.minX()), pixel(r.minY()), pixel(r.maxX()) - pixel(r.minX()), pixel(r.maxY()) - pixel(r.minY()));
}

// The part of `r` inside `area` (empty when none is).
inline CGRect clampedTo(const CGRect& r, const CGRect& area) {
  const double minX = std::max(r.minX(), area.minX()), maxX = std::min(r.maxX(), area.maxX());
  const double minY = std::max(r.minY(), area.minY()), maxY = std::min(r.maxY(), area.maxY());
  return CGRect(minX, minY, std::max(0.0, maxX - minX), std::max(0.0, maxY - minY));
}

// The window's ancestor among the root's children: under a window manager
// the frame it put the window in, else the window itself; 0 once it is gone.
inline Window topLevelOf(Display* display, Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

// Every window of the display's tree below the root, bottom to top, each
// before its own children.
inline std::vector<Window> treeWindows(Display* display, Window from = 0) {
  if (from == 0) from = DefaultRootWindow(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (!XQueryTree(display, from, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(children[i]);
    const std::vector<Window> below = treeWindows(display, children[i]);
    out.insert(out.end(), below.begin(), below.end());
  }
  if (children != nullptr) XFree(children);
  return out;
}

// Index of the window's top-level among the root's children, bottom to
// top; -1 when it is not shown there.
inline int stackIndex(Display* display, Window window) {
  const Window topLevel = topLevelOf(display, window);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  int index = -1;
  for (unsigned i = 0; i < count; ++i)
    if (topLevel != 0 && children[i] == topLevel) index = static_cast<int>(i);
  if (children != nullptr) XFree(children);
  return index;
}

// The process a window says it belongs to (_NET_WM_PID, which the toolkit
// sets on its top-level windows); 0 when it says none.
inline pid_t windowPid(Display* display, Window window) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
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

// The smallest rectangle holding every rectangle of a shape; empty for none.
inline CGRect shapeExtents(const std::vector<CGRect>& shape) {
  if (shape.empty()) return {};
  double minX = shape[0].minX(), minY = shape[0].minY(), maxX = shape[0].maxX(), maxY = shape[0].maxY();
  for (const CGRect& r : shape) {
    minX = std::min(minX, r.minX()), minY = std::min(minY, r.minY());
    maxX = std::max(maxX, r.maxX()), maxY = std::max(maxY, r.maxY());
  }
  return CGRect(minX, minY, maxX - minX, maxY - minY);
}

inline bool shapeContains(const std::vector<CGRect>& shape, double x, double y) {
  for (const CGRect& r : shape)
    if (x >= r.minX() && x < r.maxX() && y >= r.minY() && y < r.maxY()) return true;
  return false;
}

// The innermost window the display has the pointer in (under a window
// manager, the window inside the frame); 0 over the root itself.
inline Window windowUnderPointer(Display* display) {
  Window inside = 0, from = DefaultRootWindow(display);
  for (;;) {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, from, &root, &child, &rootX, &rootY, &x, &y, &mask) || child == 0) return inside;
    inside = from = child;
  }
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

// The screen's pixel at a point of the root, 0xRRGGBB.
inline unsigned long screenPixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0xffffff;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// Darker than mid grey, as the bar's dark outline is, and no shadow of it
// over a white window.
inline bool isDark(unsigned long pixel) {
  return ((pixel >> 16 & 0xff) + (pixel >> 8 & 0xff) + (pixel & 0xff)) < 3 * 0x80;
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
    // A window manager keeps a place the user asked for.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = width, hints.height = height;
    XSetWMNormalHints(display_, window_, &hints);
    // Nor does it get a title bar there: the window is all its own.
    unsigned long motifHints[5] = {2, 0, 0, 0, 0};  // flags: decorations; no decorations
    const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, window_, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motifHints), 5);
    XMapRaised(display_, window_);
    // A window manager maps it once it has framed it; only a shown window
    // takes the focus.
    support::waitUntil([&] {
      XWindowAttributes attributes;
      return XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
    });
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

// A program of the desktop's on the display DISPLAY names, running from
// when it owns `selection` (it is ready then) until the object goes; it is
// stopped by its process id.
class DesktopProgram {
 public:
  DesktopProgram(const char* path, const char* selection) {
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      // It ends with the test program, even one that crashed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(quiet);
    Display* display = XOpenDisplay(nullptr);
    const Atom owned = XInternAtom(display, selection, False);
    support::waitUntil([&] { return XGetSelectionOwner(display, owned) != 0 || exited(path); });
    XCloseDisplay(display);
  }
  ~DesktopProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

 private:
  bool exited(const char* path) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    ADD_FAILURE() << path << " ended at start";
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

  // A window the test leaves shown on purpose (a window manager's own, of
  // one it started anew) counts as shown before.
  void add(Window window) { before_.push_back(window); }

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

// The window the window manager running now shows of its own (the one
// _NET_SUPPORTING_WM_CHECK names on the root); 0 without one.
inline Window windowManagerWindow(Display* display) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window window = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                         0, 1, False, XA_WINDOW, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return window;
}

// Debian's xcompmgr as the display's compositing manager.
class CompositingManager : public DesktopProgram {
 public:
  CompositingManager() : DesktopProgram("/usr/bin/xcompmgr", "_NET_WM_CM_S0") {}
  static bool installed() { return access("/usr/bin/xcompmgr", X_OK) == 0; }
};

// Debian's openbox as the display's window manager: it puts each window it
// manages in a frame of its own, a child of the root.
class WindowManager : public DesktopProgram {
 public:
  WindowManager() : DesktopProgram("/usr/bin/openbox", "WM_S0") {
    // It owns the selection before it takes the root's map requests.
    Display* display = XOpenDisplay(nullptr);
    support::waitUntil([&] {
      XWindowAttributes root;
      return XGetWindowAttributes(display, DefaultRootWindow(display), &root) &&
             (root.all_event_masks & SubstructureRedirectMask) != 0;
    });
    awaitAnswer(display);
    XCloseDisplay(display);
  }
  static bool installed() { return access("/usr/bin/openbox", X_OK) == 0; }

 private:
  // Openbox leaves what arrives while it starts unread until more arrives
  // (a window mapped then is never shown), so it is asked for a window's
  // frame extents, and asked again, until it answers.
  static void awaitAnswer(Display* display) {
    const Window asking = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = asking;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    support::waitUntil([&] {
      XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &request);
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, asking, extents, 0, 4, False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data != nullptr) XFree(data);
      return type != 0;
    });
    XDestroyWindow(display, asking);
    XSync(display, False);
  }
};

// A display of the test program's own under a window manager: an Xvfb of
// its own (support::PrivateXServer) with openbox on it, started on first
// use and ended with the program, so that the window manager never reaches
// the test run's display nor outlives the tests. The toolkit's connection
// to it stays open till then (GTK warns from inside gdk_display_close once
// one of its tool tips has shown there).
class ManagedDisplay {
 public:
  static ManagedDisplay& shared() {
    static ManagedDisplay display;
    return display;
  }
  std::string name() const { return server_.name(); }
  GdkDisplay* toolkitDisplay() const { return display_; }
  // Its window manager stops, or one starts there anew; while the display
  // is the one DISPLAY names (OnManagedDisplay).
  void stopWindowManager() { windowManager_.reset(); }
  void startWindowManager() { windowManager_.emplace(); }

 private:
  ManagedDisplay() {
    const char* previous = std::getenv("DISPLAY");
    setenv("DISPLAY", server_.name().c_str(), 1);
    windowManager_.emplace();
    if (previous != nullptr) setenv("DISPLAY", previous, 1);
    display_ = gdk_display_open(server_.name().c_str());
    EXPECT_NE(display_, nullptr);
  }
  support::PrivateXServer server_;
  std::optional<WindowManager> windowManager_;
  GdkDisplay* display_ = nullptr;
};

// While it lives, the managed display is the toolkit's default display and
// the one DISPLAY names, so that the toolkit's windows, the test's own
// connections and the programs it starts all meet there. The toolkit's
// windows made meanwhile must be gone first.
class OnManagedDisplay {
 public:
  OnManagedDisplay() : previous_(gdk_display_get_default()) {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr) previousName_ = name;
    ManagedDisplay& managed = ManagedDisplay::shared();
    setenv("DISPLAY", managed.name().c_str(), 1);
    if (managed.toolkitDisplay() != nullptr)
      gdk_display_manager_set_default_display(gdk_display_manager_get(), managed.toolkitDisplay());
  }
  ~OnManagedDisplay() {
    if (previous_ != nullptr) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous_);
    if (previousName_) setenv("DISPLAY", previousName_->c_str(), 1);
  }
  OnManagedDisplay(const OnManagedDisplay&) = delete;
  OnManagedDisplay& operator=(const OnManagedDisplay&) = delete;

 private:
  GdkDisplay* previous_;
  std::optional<std::string> previousName_;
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
