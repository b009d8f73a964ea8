#include "appkit/panel.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include "appkit/accessible_panel.h"
#include "appkit/cairo_handles.h"
#include "appkit/image_surface.h"
#include "appkit/screens.h"
#include "appkit/window_manager_watch.h"

namespace appkit {

struct Panel::Impl {
  GtkWidget* window = nullptr;
  Callbacks callbacks;
  Panel* owner = nullptr;
  std::optional<std::vector<CGRect>> inputArea;  // absent: the whole window
  std::string accessibleName;
  std::vector<AccessibleElement> elements;
  std::optional<std::size_t> tipElement;  // the element with a tool tip under the pointer
  guint tipQuery = 0;                     // a pending look for the tip, after the toolkit's own
  // Without a compositor the window is cut to its drawn pixels, and X
  // takes input only inside that cut. An input-only window stacked right
  // under it covers the rest of the input area: the pointer there falls
  // through the cut onto it, and its events reach the callbacks as the
  // window's own. 0 until the window is realised (and with a compositor).
  Window inputWindow = 0;
  cairo_rectangle_int_t inputBox{};  // the input window's place in view coordinates
  // The window's ancestor among the root's children: the frame a window
  // manager put it in, else the window itself. The input window follows
  // its place and stacking as the window manager carried them out.
  Window topLevel = 0;
  bool filtering = false;  // onInputWindowEvent sees the display's events
  int originX = 0, originY = 0;  // the window's place on the root when last looked at
  // Without a compositor: the cut the window has, and the cut of the
  // picture being painted, set once it is painted (reshapeAroundPaint).
  cairo_region_t* shape = nullptr;
  cairo_region_t* pendingShape = nullptr;
  // Where the window stood on the root when each was painted.
  int shapeX = 0, shapeY = 0, pendingX = 0, pendingY = 0;
  // A window manager that cuts its frame to the window's shape does so in
  // its own time, and the screen shows what both cuts hold: the frame's old
  // cut, carried along with a move, left a square piece of the bar. So a
  // window that moved is cut to nothing until its frame is too, and only
  // then to its picture.
  bool awaitingFrameCut = false;
  int shapeEventBase = 0;
  GdkFrameClock* frameClock = nullptr;
  gulong afterPaint = 0;
  // The window has an alpha channel, which a compositor blends; false from
  // the first moment without a compositor on.
  bool composited = false;
  gulong compositedChanged = 0;
  std::unique_ptr<WindowManagerWatch> windowManager;
};

namespace {

std::vector<XRectangle> xRectangles(const cairo_region_t* region) {
  std::vector<XRectangle> out(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, static_cast<int>(i), &r);
    out[i] = {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
              static_cast<unsigned short>(r.height)};
  }
  return out;
}

// Sets one of the X window's shapes directly. GDK is not told: a shape it
// knows of also clips GDK's own drawing, so a window once cut to nothing
// (a picture drawn while the bar stood outside it) would never be drawn,
// nor cut, again.
void setXShape(GtkWidget* window, int kind, const std::vector<XRectangle>& rects) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (gdkWindow == nullptr) return;
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow), kind, 0, 0,
                          const_cast<XRectangle*>(rects.data()), static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

cairo_region_t* inputRegion(const std::vector<CGRect>& area) {
  cairo_region_t* region = cairo_region_create();
  for (const CGRect& r : area) {
    const int x = static_cast<int>(std::floor(r.minX())), y = static_cast<int>(std::floor(r.minY()));
    const cairo_rectangle_int_t box{x, y, static_cast<int>(std::ceil(r.maxX())) - x, static_cast<int>(std::ceil(r.maxY())) - y};
    if (box.width > 0 && box.height > 0) cairo_region_union_rectangle(region, &box);
  }
  return region;
}

Display* xDisplay(const Panel::Impl& impl) { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(impl.window)); }

// The ancestor of `window` among the root's children; 0 when the window is
// gone meanwhile (the caller traps the error).
Window rootChildOf(Display* display, Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

// Finds the window's top-level anew (a window manager framed it, or let it
// go) and watches where that frame goes and whether it is shown. The
// window's own structure events reach the toolkit's connection already;
// selecting them again would replace the toolkit's mask.
void followTopLevel(Panel::Impl& impl) {
  GdkWindow* own = gtk_widget_get_window(impl.window);
  if (own == nullptr) return;
  Display* display = xDisplay(impl);
  GdkDisplay* gdkDisplay = gtk_widget_get_display(impl.window);
  gdk_x11_display_error_trap_push(gdkDisplay);
  const Window ownId = GDK_WINDOW_XID(own);
  const Window found = rootChildOf(display, ownId);
  if (found != impl.topLevel) {
    if (impl.topLevel != 0 && impl.topLevel != ownId) XSelectInput(display, impl.topLevel, NoEventMask);
    if (impl.topLevel != 0 && impl.topLevel != ownId) XShapeSelectInput(display, impl.topLevel, 0);
    if (found != 0 && found != ownId) {
      XSelectInput(display, found, StructureNotifyMask);
      XShapeSelectInput(display, found, ShapeNotifyMask);
    }
    impl.topLevel = found;
  }
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
}

// Puts the input-only window over the input area, where the window stands
// on the root now, right under the window's top-level, and shows it while
// the window is shown on the screen. The move is a request of its own: when the
// top-level changed since it was looked at (a window manager framing the
// window meanwhile), the stacking request fails, and the move still holds
// until the framing's notice brings the stacking anew.
void placeInputWindow(Panel::Impl& impl) {
  GdkWindow* own = gtk_widget_get_window(impl.window);
  if (impl.inputWindow == 0 || own == nullptr) return;
  Display* display = xDisplay(impl);
  const cairo_rectangle_int_t& box = impl.inputBox;
  XWindowAttributes attributes;
  const bool shown = gdk_window_is_visible(own) && XGetWindowAttributes(display, GDK_WINDOW_XID(own), &attributes) &&
                     attributes.map_state == IsViewable;
  if (box.width <= 0 || box.height <= 0 || !shown) {
    XUnmapWindow(display, impl.inputWindow);
    return;
  }
  GdkDisplay* gdkDisplay = gtk_widget_get_display(impl.window);
  gdk_x11_display_error_trap_push(gdkDisplay);
  Window child = 0;
  XTranslateCoordinates(display, GDK_WINDOW_XID(own), DefaultRootWindow(display), 0, 0, &impl.originX, &impl.originY,
                        &child);
  XMoveResizeWindow(display, impl.inputWindow, impl.originX + box.x, impl.originY + box.y,
                    static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
  XWindowChanges changes{};
  changes.sibling = impl.topLevel;
  changes.stack_mode = Below;
  if (impl.topLevel != 0) XConfigureWindow(display, impl.inputWindow, CWSibling | CWStackMode, &changes);
  XMapWindow(display, impl.inputWindow);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
}

void applyInputArea(Panel::Impl& impl) {
  if (!impl.inputArea) return;
  cairo_region_t* region = inputRegion(*impl.inputArea);
  // GTK applies a shape it knows of whenever it realises the window (and
  // resets one it does not know of then), so it is handed the shape.
  gtk_widget_input_shape_combine_region(impl.window, region);
  if (impl.inputWindow != 0) {
    cairo_region_get_extents(region, &impl.inputBox);
    cairo_region_translate(region, -impl.inputBox.x, -impl.inputBox.y);
    std::vector<XRectangle> rects = xRectangles(region);
    XShapeCombineRectangles(xDisplay(impl), impl.inputWindow, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
    placeInputWindow(impl);
  }
  cairo_region_destroy(region);
}

bool hasToolTips(const Panel::Impl& impl) {
  for (const AccessibleElement& element : impl.elements)
    if (!element.toolTip.empty()) return true;
  return false;
}

bool isMenu(GtkWindow* window) {
  switch (gtk_window_get_type_hint(window)) {
    case GDK_WINDOW_TYPE_HINT_POPUP_MENU:
    case GDK_WINDOW_TYPE_HINT_DROPDOWN_MENU:
    case GDK_WINDOW_TYPE_HINT_COMBO: return true;
    default: return false;
  }
}

// This process's shown pop-ups (menus and tool tips), tool tips first.
std::vector<GtkWidget*> shownPopups(const GtkWidget* except) {
  std::vector<GtkWidget*> tips, menus;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* other = GTK_WINDOW(item->data);
    if (GTK_WIDGET(other) == except || gtk_window_get_window_type(other) != GTK_WINDOW_POPUP) continue;
    GdkWindow* popup = gtk_widget_get_window(GTK_WIDGET(other));
    if (popup == nullptr || !gdk_window_is_visible(popup)) continue;
    (isMenu(other) ? menus : tips).push_back(GTK_WIDGET(other));
  }
  g_list_free(toplevels);
  tips.insert(tips.end(), menus.begin(), menus.end());
  return tips;
}

bool menuShown() {
  for (GtkWidget* popup : shownPopups(nullptr))
    if (isMenu(GTK_WINDOW(popup))) return true;
  return false;
}

// The window goes on top of the others, and the pop-ups of this process
// back above it, menus over tool tips: a menu opened from the bar stays
// over it and over any tip.
void raiseAboveOthers(GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr) return;
  gdk_window_raise(own);
  for (GtkWidget* popup : shownPopups(window)) gdk_window_raise(gtk_widget_get_window(popup));
}

// Hides the tip shown now; the next one comes after the usual rest.
void hideToolTip(Panel::Impl& impl) {
  gtk_widget_set_has_tooltip(impl.window, FALSE);
  gtk_widget_trigger_tooltip_query(impl.window);
  gtk_widget_set_has_tooltip(impl.window, hasToolTips(impl));
}

PointerEvent pointerEvent(double x, double y, double rootX, double rootY, guint state, int button) {
  PointerEvent event;
  event.location = {x, y};
  event.screenLocation = {rootX, desktopHeight() - rootY};
  event.button = button;
  event.control = (state & GDK_CONTROL_MASK) != 0;
  return event;
}

// Whether a window manager's frame holds the window and is cut to its
// shape. The frame may be gone before its notice is read (a window manager
// that ended): then it holds nothing.
bool frameCutToShape(const Panel::Impl& impl) {
  GdkWindow* own = gtk_widget_get_window(impl.window);
  if (own == nullptr || impl.topLevel == 0 || impl.topLevel == GDK_WINDOW_XID(own)) return false;
  Bool bounding = False, clip = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned width = 0, height = 0, cw = 0, ch = 0;
  GdkDisplay* gdkDisplay = gtk_widget_get_display(impl.window);
  gdk_x11_display_error_trap_push(gdkDisplay);
  const bool cut = XShapeQueryExtents(xDisplay(impl), impl.topLevel, &bounding, &x, &y, &width, &height, &clip, &cx,
                                      &cy, &cw, &ch) &&
                   bounding;
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return cut;
}

// The cut of an unshaded window follows its picture without ever showing
// a pixel the picture has not painted: the X server fills the pixels a
// wider cut brings in with the window's background until the picture
// arrives, which showed a growing bar as a rectangle for a frame. So the
// pixels leaving the cut leave it now, before the picture is painted, and
// those joining it join once the toolkit has painted it (after-paint).
//
// A window that moves as it grows moves its old cut with it: the pixels
// kept are those of the old cut where it stood on the screen, as the next
// picture covers them too; kept where it stands in the window, a bar that
// grew round its old place showed a square strip of the new picture. The
// places are those the X server has: a window manager carries a move out
// in its own time.
void reshapeAroundPaint(Panel::Impl& impl, cairo_region_t* next) {
  int x = 0, y = 0;
  Window child = 0;
  Display* display = xDisplay(impl);
  XTranslateCoordinates(display, GDK_WINDOW_XID(gtk_widget_get_window(impl.window)), DefaultRootWindow(display), 0, 0,
                        &x, &y, &child);
  if (impl.pendingShape != nullptr && impl.awaitingFrameCut) {
    cairo_region_destroy(impl.pendingShape);  // never shown
  } else if (impl.pendingShape != nullptr) {
    cairo_region_destroy(impl.shape);
    impl.shape = impl.pendingShape;
    impl.shapeX = impl.pendingX, impl.shapeY = impl.pendingY;
  }
  impl.pendingShape = next;
  impl.pendingX = x, impl.pendingY = y;
  if (impl.awaitingFrameCut) return;
  const bool moved = impl.shape != nullptr && (x != impl.shapeX || y != impl.shapeY);
  if (moved && cairo_region_equal(impl.shape, next)) {
    // The picture moved with the window (a drag): its cut holds.
    impl.shapeX = x, impl.shapeY = y;
    return;
  }
  if (moved && frameCutToShape(impl)) {
    setXShape(impl.window, ShapeBounding, {});
    cairo_region_destroy(impl.shape);
    impl.shape = cairo_region_create();
    impl.shapeX = x, impl.shapeY = y;
    impl.awaitingFrameCut = true;
    return;
  }
  if (impl.shape == nullptr) {
    // The first picture: the window has no cut yet, so nothing could show
    // what was not painted.
    setXShape(impl.window, ShapeBounding, xRectangles(next));
    impl.shape = cairo_region_copy(next);
    impl.shapeX = x, impl.shapeY = y;
    return;
  }
  cairo_region_t* kept = cairo_region_copy(impl.shape);
  cairo_region_translate(kept, impl.shapeX - x, impl.shapeY - y);
  cairo_region_intersect(kept, next);
  setXShape(impl.window, ShapeBounding, xRectangles(kept));
  cairo_region_destroy(kept);
}

void applyPendingShape(Panel::Impl& impl) {
  if (impl.pendingShape == nullptr) return;
  setXShape(impl.window, ShapeBounding, xRectangles(impl.pendingShape));
  cairo_region_destroy(impl.shape);
  impl.shape = impl.pendingShape;
  impl.shapeX = impl.pendingX, impl.shapeY = impl.pendingY;
  impl.pendingShape = nullptr;
}

void onAfterPaint(GdkFrameClock*, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  if (!impl->awaitingFrameCut) applyPendingShape(*impl);
}

// The frame is cut to nothing now, or the window has no frame any more
// (a frame gone before its notice was read has no rectangles): the picture
// painted last may show.
void onFrameCut(Panel::Impl& impl) {
  if (!impl.awaitingFrameCut) return;
  GdkWindow* own = gtk_widget_get_window(impl.window);
  if (own != nullptr && impl.topLevel != GDK_WINDOW_XID(own)) {
    int count = 0, ordering = 0;
    GdkDisplay* gdkDisplay = gtk_widget_get_display(impl.window);
    gdk_x11_display_error_trap_push(gdkDisplay);
    XRectangle* rects = XShapeGetRectangles(xDisplay(impl), impl.topLevel, ShapeBounding, &count, &ordering);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (rects != nullptr) XFree(rects);
    if (count != 0) return;  // a copy of an older cut
  }
  impl.awaitingFrameCut = false;
  applyPendingShape(impl);
}

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  // The content is drawn once into a picture and copied to the window, so
  // the shape of an unshaded window follows exactly what was drawn.
  CairoSurface picture = makeImageSurface(width, height);
  {
    CairoContext pc(cairo_create(picture.get()));
    if (impl->callbacks.draw) impl->callbacks.draw(pc.get(), {static_cast<double>(width), static_cast<double>(height)});
  }
  cairo_surface_flush(picture.get());
  if (!impl->owner->hasAlphaChannel()) reshapeAroundPaint(*impl, gdk_cairo_region_create_from_surface(picture.get()));
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, picture.get(), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  if (event->type != GDK_BUTTON_PRESS) return TRUE;  // double and triple clicks arrive as presses too
  // A press may open a menu, which no tip is to cover.
  hideToolTip(*impl);
  if (impl->callbacks.pressed)
    impl->callbacks.pressed(pointerEvent(event->x, event->y, event->x_root, event->y_root, event->state,
                                         static_cast<int>(event->button)));
  return TRUE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  if (impl->callbacks.released)
    impl->callbacks.released(pointerEvent(event->x, event->y, event->x_root, event->y_root, event->state,
                                          static_cast<int>(event->button)));
  return TRUE;
}

std::optional<std::size_t> tipElementAt(const Panel::Impl& impl, double x, double y) {
  for (std::size_t i = 0; i < impl.elements.size(); ++i) {
    const CGRect& f = impl.elements[i].frame;
    if (!impl.elements[i].toolTip.empty() && x >= f.minX() && x < f.maxX() && y >= f.minY() && y < f.maxY()) return i;
  }
  return std::nullopt;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  // The whole window is one widget to the toolkit, which keeps a tip shown
  // while the pointer stays on it: moving onto another element asks for the
  // tip anew, once the toolkit has handled this motion itself.
  const auto tip = tipElementAt(*impl, event->x, event->y);
  if (tip != impl->tipElement && impl->tipQuery == 0) {
    impl->tipQuery = g_idle_add(+[](gpointer d) -> gboolean {
      auto* i = static_cast<Panel::Impl*>(d);
      i->tipQuery = 0;
      hideToolTip(*i);
      gtk_widget_trigger_tooltip_query(i->window);
      return G_SOURCE_REMOVE;
    }, impl);
  }
  impl->tipElement = tip;

  if (impl->callbacks.moved)
    impl->callbacks.moved(pointerEvent(event->x, event->y, event->x_root, event->y_root, event->state, 0));
  return TRUE;
}

// The tool tip of the element under the pointer, shown for its rectangle.
gboolean onQueryTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, gpointer data) {
  // A menu open over the window (its own, from a click) shows no tip of the
  // window's over its items.
  if (keyboard || menuShown()) return FALSE;
  const auto* impl = static_cast<const Panel::Impl*>(data);
  const auto index = tipElementAt(*impl, x, y);
  if (!index) return FALSE;
  const AccessibleElement& element = impl->elements[*index];
  gtk_tooltip_set_text(tooltip, element.toolTip.c_str());
  const CGRect& f = element.frame;
  const GdkRectangle area{static_cast<int>(f.minX()), static_cast<int>(f.minY()), static_cast<int>(f.width()),
                          static_cast<int>(f.height())};
  gtk_tooltip_set_tip_area(tooltip, &area);
  return TRUE;
}

// Whether a root point lies in the part of the input area the input-only
// window covers: moving between the window's drawn pixels and that part is
// moving within the window.
bool inInputWindow(const Panel::Impl& impl, double rootX, double rootY) {
  if (impl.inputWindow == 0 || !impl.inputArea) return false;
  const double x = rootX - impl.originX, y = rootY - impl.originY;
  // The area as the shapes have it, whole pixels.
  cairo_region_t* region = inputRegion(*impl.inputArea);
  const bool inside =
      cairo_region_contains_point(region, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  cairo_region_destroy(region);
  return inside;
}

void reportCrossing(Panel::Impl& impl, bool entered, double rootX, double rootY) {
  if (!entered && inInputWindow(impl, rootX, rootY)) return;
  if (impl.callbacks.crossed) impl.callbacks.crossed(entered);
}

gboolean onCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  // Moving onto a child or from one is not leaving the window.
  if (event->detail == GDK_NOTIFY_INFERIOR) return TRUE;
  reportCrossing(*impl, event->type == GDK_ENTER_NOTIFY, event->x_root, event->y_root);
  return TRUE;
}

// The window's and its top-level's changes of place, stacking and frame,
// which the input window follows. The toolkit still sees the window's own.
GdkFilterReturn onStructureEvent(Panel::Impl& impl, const XEvent& xevent) {
  GdkWindow* own = gtk_widget_get_window(impl.window);
  const Window ownId = own != nullptr ? GDK_WINDOW_XID(own) : 0;
  const Window window = xevent.xany.window;
  if (window == 0 || (window != ownId && window != impl.topLevel)) return GDK_FILTER_CONTINUE;
  if (xevent.type == impl.shapeEventBase + ShapeNotify && window == impl.topLevel) onFrameCut(impl);
  switch (xevent.type) {
    case ReparentNotify:
      followTopLevel(impl);
      onFrameCut(impl);
      placeInputWindow(impl);
      // A window manager may carry the window's input shape over to its
      // frame only when told the shape changed (openbox does): one set
      // before the window was framed is set again.
      if (impl.owner->hasAlphaChannel()) applyInputArea(impl);
      break;
    case ConfigureNotify:
    // Another client (a window manager's iconify or show-desktop) may hide
    // the window, or its frame, without the toolkit hearing of it.
    case MapNotify:
    case UnmapNotify: placeInputWindow(impl); break;
    default: break;
  }
  return window == ownId ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
}

// The input-only window's events, in the window's view coordinates.
GdkFilterReturn onInputWindowEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  const XEvent& xevent = *static_cast<XEvent*>(native);
  // The filter sees the events of every display the process has open.
  if (xevent.xany.display != xDisplay(*impl)) return GDK_FILTER_CONTINUE;
  if (impl->inputWindow == 0 || xevent.xany.window != impl->inputWindow) return onStructureEvent(*impl, xevent);
  const double dx = impl->inputBox.x, dy = impl->inputBox.y;
  const Panel::Callbacks& callbacks = impl->callbacks;
  switch (xevent.type) {
    case ButtonPress:
    case ButtonRelease: {
      const XButtonEvent& e = xevent.xbutton;
      if (xevent.type == ButtonPress) hideToolTip(*impl);
      const auto& callback = xevent.type == ButtonPress ? callbacks.pressed : callbacks.released;
      if (callback) callback(pointerEvent(e.x + dx, e.y + dy, e.x_root, e.y_root, e.state, static_cast<int>(e.button)));
      break;
    }
    case MotionNotify: {
      const XMotionEvent& e = xevent.xmotion;
      if (callbacks.moved) callbacks.moved(pointerEvent(e.x + dx, e.y + dy, e.x_root, e.y_root, e.state, 0));
      break;
    }
    case EnterNotify:
    case LeaveNotify: {
      const XCrossingEvent& e = xevent.xcrossing;
      reportCrossing(*impl, xevent.type == EnterNotify, e.x_root, e.y_root);
      break;
    }
    default: break;
  }
  return GDK_FILTER_REMOVE;
}

// The watch of the toolkit's paints, which cuts the window to each
// picture, and the input-only window: what a realised window needs on a
// display without a compositor.
void cutToPictures(Panel::Impl& impl) {
  if (impl.inputWindow != 0) return;
  impl.frameClock = gdk_window_get_frame_clock(gtk_widget_get_window(impl.window));
  impl.afterPaint = g_signal_connect(impl.frameClock, "after-paint", G_CALLBACK(onAfterPaint), &impl);
  Display* display = xDisplay(impl);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
  impl.inputWindow = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask, &attributes);
  applyInputArea(impl);
}

void onRealize(Panel::Impl& impl) {
  if (!impl.filtering) {
    gdk_window_add_filter(nullptr, onInputWindowEvent, &impl);
    impl.filtering = true;
    int errorBase = 0;
    XShapeQueryExtension(xDisplay(impl), &impl.shapeEventBase, &errorBase);
  }
  followTopLevel(impl);
  if (!impl.composited) cutToPictures(impl);
}

// A compositor that stops leaves the window's alpha channel to the X
// server, which shows its transparent pixels black: from then on the window
// is cut to its drawn pixels, as one made without a compositor. A
// compositor that starts again draws the cut window right, so it stays cut.
void onCompositedChanged(GdkScreen* screen, gpointer data) {
  auto* impl = static_cast<Panel::Impl*>(data);
  if (gdk_screen_is_composited(screen) || !impl->composited) return;
  impl->composited = false;
  if (gtk_widget_get_realized(impl->window)) cutToPictures(*impl);
  gtk_widget_queue_draw(impl->window);
}

// Asks the window manager again for the states the toolkit asks for when it
// shows the window: above the others, on every workspace, out of task bars
// and pagers. A window manager forgets them when another client withdraws
// the window, and the toolkit asks only when it maps the window itself.
void askForStates(GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr || !gtk_widget_get_mapped(window)) return;
  gdk_window_set_keep_above(own, TRUE);
  gdk_window_stick(own);
  gdk_window_set_skip_taskbar_hint(own, TRUE);
  gdk_window_set_skip_pager_hint(own, TRUE);
}

// The same states written on the window, as the toolkit writes them before
// it maps the window: what a window manager reads when it takes it on.
void writeStates(GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr) return;
  GdkDisplay* gdkDisplay = gtk_widget_get_display(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
  auto atom = [gdkDisplay](const char* name) { return gdk_x11_get_xatom_by_name_for_display(gdkDisplay, name); };
  Atom states[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_STICKY"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                   atom("_NET_WM_STATE_SKIP_PAGER")};
  XChangeProperty(display, GDK_WINDOW_XID(own), atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), 4);
  unsigned long everyDesktop = 0xFFFFFFFF;
  XChangeProperty(display, GDK_WINDOW_XID(own), atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&everyDesktop), 1);
}

// A window manager that starts takes the window on with the states written
// on it, which a former one dropped if the window was withdrawn since: so
// they are written, for one that has not taken the window on yet, and asked
// for, for one that has (it hears requests before it takes windows on).
void onWindowManagerChanged(GtkWidget* window) {
  if (!gtk_widget_get_mapped(window)) return;
  writeStates(window);
  askForStates(window);
}

}  // namespace

Panel::Panel(const std::string& title, CGRect frame, Callbacks callbacks)
    : impl_(std::make_unique<Impl>()), frame_(frame) {
  impl_->callbacks = std::move(callbacks);
  impl_->owner = this;
  GtkWidget* window = makeAccessibleWindow();
  impl_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // Text insertion goes to the user's application: this window must never
  // hold the keyboard focus, not even when it is clicked or first shown.
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // Its place is the user's choice: a window manager keeps it there, even
  // with its shadow room off the screen's edge, rather than pushing the
  // bar away from the edge when it first shows it.
  GdkGeometry geometry{};
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_USER_POS);
  gtk_widget_set_app_paintable(window, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  impl_->composited = rgba != nullptr && gdk_screen_is_composited(screen);
  if (impl_->composited) gtk_widget_set_visual(window, rgba);
  impl_->compositedChanged =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(onCompositedChanged), impl_.get());
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(onDraw), impl_.get());
  g_signal_connect(window, "button-press-event", G_CALLBACK(onPress), impl_.get());
  g_signal_connect(window, "button-release-event", G_CALLBACK(onRelease), impl_.get());
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(onMotion), impl_.get());
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(onCrossing), impl_.get());
  g_signal_connect(window, "leave-notify-event", G_CALLBACK(onCrossing), impl_.get());
  g_signal_connect(window, "query-tooltip", G_CALLBACK(onQueryTooltip), impl_.get());
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     onRealize(*static_cast<Impl*>(data));
                   }), impl_.get());
  // Mapped by whichever client: another may have withdrawn the window and shown it again.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     askForStates(widget);
                     return FALSE;
                   }), nullptr);
  impl_->windowManager = std::make_unique<WindowManagerWatch>([window] { onWindowManagerChanged(window); });
  setFrame(frame);
}

Panel::~Panel() {
  impl_->windowManager.reset();
  if (impl_->tipQuery != 0) g_source_remove(impl_->tipQuery);
  g_signal_handler_disconnect(gtk_widget_get_screen(impl_->window), impl_->compositedChanged);
  if (impl_->filtering) gdk_window_remove_filter(nullptr, onInputWindowEvent, impl_.get());
  Display* display = xDisplay(*impl_);
  if (impl_->inputWindow != 0) XDestroyWindow(display, impl_->inputWindow);
  if (impl_->topLevel != 0 && impl_->topLevel != xid()) {
    GdkDisplay* gdkDisplay = gtk_widget_get_display(impl_->window);
    gdk_x11_display_error_trap_push(gdkDisplay);
    XSelectInput(display, impl_->topLevel, NoEventMask);
    XShapeSelectInput(display, impl_->topLevel, 0);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  }
  if (impl_->afterPaint != 0) g_signal_handler_disconnect(impl_->frameClock, impl_->afterPaint);
  for (cairo_region_t* region : {impl_->shape, impl_->pendingShape})
    if (region != nullptr) cairo_region_destroy(region);
  gtk_widget_destroy(impl_->window);
}

void Panel::orderFront() {
  gtk_widget_show(impl_->window);
  raiseAboveOthers(impl_->window);
  placeInputWindow(*impl_);
}

void Panel::setFrame(const CGRect& frame) {
  frame_ = frame;
  // Each edge goes to its nearest pixel, so a frame that ends at the
  // screen's edge ends there on the screen too.
  const CGRect x11 = x11FromGlobal(frame);
  const auto pixel = [](double edge) { return static_cast<int>(std::floor(edge + 0.5)); };
  const int x = pixel(x11.minX()), y = pixel(x11.minY());
  const int width = std::max(1, pixel(x11.maxX()) - x), height = std::max(1, pixel(x11.maxY()) - y);
  gtk_widget_set_size_request(impl_->window, width, height);
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
  gtk_window_move(GTK_WINDOW(impl_->window), x, y);
  // Windows of other programs may have been raised since; a floating bar
  // goes back on top whenever it moves.
  raiseAboveOthers(impl_->window);
  placeInputWindow(*impl_);
  setNeedsDisplay();
}

void Panel::setAccessibleElements(const std::string& name, std::vector<AccessibleElement> elements) {
  if (name == impl_->accessibleName && elements == impl_->elements) return;
  impl_->accessibleName = name;
  Impl* impl = impl_.get();
  appkit::setAccessibleElements(impl_->window, name, elements, [impl](std::size_t index) {
    if (impl->callbacks.activated) impl->callbacks.activated(index);
  });
  impl_->elements = std::move(elements);
  gtk_widget_set_has_tooltip(impl_->window, hasToolTips(*impl_));
  // The tip shown now may belong to an element that changed.
  gtk_widget_trigger_tooltip_query(impl_->window);
}

void Panel::announce(const std::string& text, Politeness politeness) {
  announceAccessibly(impl_->window, text, politeness);
}

void Panel::setInputArea(std::vector<CGRect> area) {
  impl_->inputArea = std::move(area);
  applyInputArea(*impl_);
}

void Panel::setFrameOrigin(CGPoint origin) { setFrame(CGRect(origin.x, origin.y, frame_.width(), frame_.height())); }

void Panel::setNeedsDisplay() { gtk_widget_queue_draw(impl_->window); }

std::optional<CGPoint> Panel::pointerLocation() const {
  GdkWindow* own = gtk_widget_get_window(impl_->window);
  if (own == nullptr) return std::nullopt;
  // Plain Xlib, as for the pointer on the screen (screens.cpp).
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned buttons = 0;
  if (!XQueryPointer(xDisplay(*impl_), GDK_WINDOW_XID(own), &root, &child, &rootX, &rootY, &x, &y, &buttons))
    return std::nullopt;
  const int scale = std::max(1, gdk_window_get_scale_factor(own));
  return CGPoint{static_cast<double>(x / scale), static_cast<double>(y / scale)};
}

bool Panel::hasAlphaChannel() const { return impl_->composited; }

std::uint64_t Panel::xid() const {
  GdkWindow* gdkWindow = gtk_widget_get_window(impl_->window);
  return gdkWindow != nullptr ? GDK_WINDOW_XID(gdkWindow) : 0;
}

}  // namespace appkit
