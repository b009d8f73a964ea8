#include "appkit/screens.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "appkit/toolkit.h"

namespace appkit {

namespace {

CGRect rectFrom(const GdkRectangle& r) { return CGRect(r.x, r.y, r.width, r.height); }

ScreenInfo describe(GdkMonitor* monitor) {
  ScreenInfo info;
  if (GDK_IS_X11_MONITOR(monitor)) info.number = static_cast<std::uint32_t>(gdk_x11_monitor_get_output(monitor));
  const char* model = gdk_monitor_get_model(monitor);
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
  if (!ensureToolkit()) return 0;
  GdkWindow* root = gdk_get_default_root_window();
  return root != nullptr ? gdk_window_get_height(root) : 0;
}

CGRect globalFromX11(const CGRect& rect) {
  return CGRect(rect.minX(), desktopHeight() - rect.minY() - rect.height(), rect.width(), rect.height());
}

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

std::optional<CGPoint> pointerLocation() {
  if (!ensureToolkit()) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return CGPoint{static_cast<double>(x), desktopHeight() - y};
}

}  // namespace appkit
