#include "appkit/panel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "appkit/toolkit.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace appkit {
namespace {

// The names of the atoms, or the numbers, a window property holds.
std::set<std::string> atomNames(Display* display, Window window, const char* property) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::set<std::string> names;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, AnyPropertyType,
                         &actual, &format, &count, &after, &data) != Success || data == nullptr)
    return names;
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i < count && format == 32; ++i) {
    if (actual != XA_ATOM) {
      names.insert(std::to_string(static_cast<std::uint32_t>(values[i])));  // Xlib widens 32 bits to a long
      continue;
    }
    char* name = XGetAtomName(display, values[i]);
    names.insert(name);
    XFree(name);
  }
  XFree(data);
  return names;
}

// Another client withdrew the panel's window, so the window manager of the
// time dropped its states, and showed it again while none ran: a window
// manager that starts then finds the states written on the window, and the
// window asks it for them.
TEST(Panel, AWindowManagerThatStartsFindsThePanelsStates) {
  if (!ensureToolkit()) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  Panel panel("Vantle test panel", CGRect(100, 100, 120, 60), {});
  panel.orderFront();
  support::waitUntil([&] {
    pumpEvents(std::chrono::milliseconds(5));
    XWindowAttributes attributes;
    return panel.xid() != 0 && XGetWindowAttributes(display, panel.xid(), &attributes) &&
           attributes.map_state == IsViewable;
  });
  const Window window = panel.xid();
  XDeleteProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False));
  XDeleteProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False));
  // The window manager's stand-in takes the manager selection and hears
  // the requests that reach the root.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const Window manager = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "WM_S0", False), manager, CurrentTime);
  XSync(display, False);
  const std::set<std::string> states{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR",
                                     "_NET_WM_STATE_STICKY"};
  std::set<std::string> asked;
  const Atom request = XInternAtom(display, "_NET_WM_STATE", False);
  support::waitUntil([&] {
    pumpEvents(std::chrono::milliseconds(5));
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      const XClientMessageEvent& message = event.xclient;
      if (event.type != ClientMessage || message.message_type != request || message.window != window ||
          message.data.l[0] != 1)
        continue;
      for (long atom : {message.data.l[1], message.data.l[2]})
        if (atom != 0) {
          char* name = XGetAtomName(display, static_cast<Atom>(atom));
          asked.insert(name);
          XFree(name);
        }
    }
    return asked == states;
  });
  EXPECT_EQ(atomNames(display, window, "_NET_WM_STATE"), states);
  EXPECT_EQ(atomNames(display, window, "_NET_WM_DESKTOP"), std::set<std::string>{"4294967295"});  // every desktop
  XCloseDisplay(display);
}

// A window manager that ends takes its frame of the window with it at any
// moment, so the panel may be at work on the frame after it went and
// before it heard of it: it goes on drawing (an X error the panel does not
// expect ends the process). The stand-in frames the window in a shaped
// frame, as a window manager that cuts its frame to the window's shape
// does, and lets it go during the paint of a move, or while the window
// waits for the frame's cut to follow its own.
TEST(Panel, AFrameThatGoesUnheardOfLeavesThePanelDrawing) {
  if (!ensureToolkit()) GTEST_SKIP() << "no display";
  enum class When { paintOfAMove, awaitingTheFramesCut };
  for (const When when : {When::paintOfAMove, When::awaitingTheFramesCut}) {
    SCOPED_TRACE(when == When::paintOfAMove ? "during the paint of a move" : "while awaiting the frame's cut");
    Display* display = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(display);
    const Window frame = XCreateSimpleWindow(display, root, 80, 80, 400, 300, 0, 0, 0);
    XRectangle whole{0, 0, 400, 300};
    XShapeCombineRectangles(display, frame, ShapeBounding, 0, 0, &whole, 1, ShapeSet, Unsorted);
    Window window = 0;
    auto letGo = [&] {
      // A shape notice of the frame's, then the frame gone.
      XShapeCombineRectangles(display, frame, ShapeBounding, 0, 0, &whole, 1, ShapeSet, Unsorted);
      XReparentWindow(display, window, root, 300, 300);
      XDestroyWindow(display, frame);
      XSync(display, False);
    };
    const CGSize moved{160, 70};
    bool letGoInPaint = when == When::paintOfAMove;
    Panel::Callbacks callbacks;
    callbacks.draw = [&](cairo_t* cr, CGSize size) {
      if (letGoInPaint && size.width == moved.width) {
        letGoInPaint = false;
        letGo();
      }
      cairo_rectangle(cr, 0, 0, size.width, size.height);
      cairo_fill(cr);
    };
    Panel panel("Vantle test panel", CGRect(100, 100, 120, 60), callbacks);
    panel.orderFront();
    auto shapeRectangles = [&] {
      int count = 0, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
      const int width = count == 1 ? rects[0].width : -count;
      if (rects != nullptr) XFree(rects);
      return width;  // the one rectangle's width, or minus the count
    };
    auto pumpUntil = [](const std::function<bool()>& done) {
      support::waitUntil([&] {
        pumpEvents(std::chrono::milliseconds(5));
        return done();
      });
    };
    pumpUntil([&] { return (window = panel.xid()) != 0 && shapeRectangles() == 120; });
    XReparentWindow(display, window, frame, 10, 10);
    XMapWindow(display, frame);
    XSync(display, False);
    // The panel watches the frame once it has heard of it.
    pumpUntil([&] {
      XWindowAttributes attributes;
      return XGetWindowAttributes(display, frame, &attributes) && (attributes.all_event_masks & StructureNotifyMask);
    });
    panel.setFrame(CGRect(200, 150, moved.width, moved.height));
    if (when == When::awaitingTheFramesCut) {
      pumpUntil([&] { return shapeRectangles() == 0; });  // cut to nothing until the frame is
      letGo();
    }
    pumpUntil([&] { return !letGoInPaint && shapeRectangles() == moved.width; });
    EXPECT_EQ(shapeRectangles(), moved.width);
    XCloseDisplay(display);
  }
}

}  // namespace
}  // namespace appkit
