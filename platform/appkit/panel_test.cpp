#include "appkit/panel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "appkit/toolkit.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

}  // namespace
}  // namespace appkit
