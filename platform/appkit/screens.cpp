/*
 * Reads monitors, the active window and the pointer from the X server and turns their positions
 * into the upward-counting coordinates of the desktop. Rectangles pass through globalFromX11,
 * which asks for the root window's height afresh on each call, so values converted before and
 * after a change of the desktop's size don't belong together. Lookups of a screen fall back in
 * steps: the active window's monitor, the primary one, the first listed, then nothing.
 */
#include "appkit/screens.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

#include "appkit/toolkit.h"

#include <algorithm>

namespace appkit {

namespace {

CGRect rectFrom(const GdkRectangle& r) { return CGRect(r.x, r.y, r.width, r.height); }

ScreenInfo describe(GdkMonitor* monitor) {
  ScreenInfo info;
  if (GDK_IS_X11_MONITOR(monitor)) info.number = static_cast<std::uint32_t>(gdk_x11_monitor_get_output(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may report no model, or an empty one, and the name must not be empty.
  info.name = model != nullptr && *model != '\0' ? model : "Display";
  GdkRectangle geometry, workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  info.frame = globalFromX11(rectFrom(geometry));
  info.visibleFrame = globalFromX11(rectFrom(workarea));
  info.primary = gdk_monitor_is_primary(monitor) == TRUE;
  return info;
}

}  // namespace

double desktopHeight() {
  // Without a display the height is 0, so the conversions below still run but yield mirrored,
  // mostly negative y values.
  if (!ensureToolkit()) return 0;
  GdkWindow* root = gdk_get_default_root_window();
  return root != nullptr ? gdk_window_get_height(root) : 0;
}

CGRect globalFromX11(const CGRect& rect) {
  // The rectangle's bottom edge becomes its origin, hence the height is subtracted too: on a
  // desktop 1000 high, y 100 with height 200 gives 1000 - 100 - 200 = 700.
  return CGRect(rect.minX(), desktopHeight() - rect.minY() - rect.height(), rect.width(), rect.height());
}

// The flip is its own inverse: in the same example, 1000 - 700 - 200 is 100 again.
CGRect x11FromGlobal(const CGRect& rect) { return globalFromX11(rect); }

std::vector<ScreenInfo> listScreens() {
  std::vector<ScreenInfo> screens;
  if (!ensureToolkit()) return screens;
  GdkDisplay* display = gdk_display_get_default();
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) screens.push_back(describe(gdk_display_get_monitor(display, i)));
  return screens;
}

std::optional<ScreenInfo> mainScreen() {
  const std::vector<ScreenInfo> screens = listScreens();
  for (const ScreenInfo& screen : screens)
    if (screen.primary) return screen;
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

std::optional<ScreenInfo> activeScreen() {
  if (!ensureToolkit()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<CGPoint> center;
  // The active window may be gone by the time it is looked at.
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowProperty(x, root, gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW"), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    // Xlib hands out format 32 items as longs, the size of a Window, so the cast reads exactly one
    // item.
    const Window active = *reinterpret_cast<const Window*>(data);
    XWindowAttributes attributes;
    int rx = 0, ry = 0;
    Window child;
    // A window id of 0 means that no window is active. The window's centre picks the monitor when
    // it straddles two.
    if (active != 0 && XGetWindowAttributes(x, active, &attributes) &&
        XTranslateCoordinates(x, active, root, attributes.width / 2, attributes.height / 2, &rx, &ry, &child))
      center = CGPoint{static_cast<double>(rx), static_cast<double>(ry)};
  }
  // Outside the condition, because a reply that fails the type or count checks may still have
  // allocated data.
  if (data != nullptr) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!center) return mainScreen();
  return describe(gdk_display_get_monitor_at_point(display, static_cast<int>(center->x), static_cast<int>(center->y)));
}

std::optional<CGPoint> pointerLocation() {
  if (!ensureToolkit()) return std::nullopt;
  Display* x = toolkitDisplay();
  if (x == nullptr) return std::nullopt;
  // Plain Xlib rather than gdk_device_get_position, which frees what a
  // failed query never filled in: a server going away in the middle of the
  // query would crash the agent instead of losing one pointer reading.
  Window root = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int buttons = 0;
  // False means the pointer is on another X screen, where the coordinates relative to this root
  // mean nothing.
  if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &windowX, &windowY, &buttons))
    return std::nullopt;
  // Xlib counts device pixels while GDK's heights are scaled: at scale 2 on a desktop 800 high,
  // rootY 300 gives 800 - 150 = 650.
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
  return CGPoint{static_cast<double>(rootX / scale), desktopHeight() - rootY / scale};
}

}  // namespace appkit
