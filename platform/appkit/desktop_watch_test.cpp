#include "appkit/desktop_watch.h"

#include <gtest/gtest.h>

#include <optional>

#include "appkit/toolkit.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace appkit {
namespace {

// Sets (or with no value deletes) a root-window property from a connection
// of its own, as a window manager does.
void setRootProperty(const char* name, std::optional<long> value) {
  Display* x = XOpenDisplay(nullptr);
  const Atom atom = XInternAtom(x, name, False);
  if (value) {
    XChangeProperty(x, DefaultRootWindow(x), atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&*value), 1);
  } else {
    XDeleteProperty(x, DefaultRootWindow(x), atom);
  }
  XSync(x, False);
  XCloseDisplay(x);
}

TEST(DesktopWatch, ReportsAnotherActiveWindowOrWorkspaceAndNothingElse) {
  if (!ensureToolkit()) GTEST_SKIP() << "no display";
  int changes = 0;
  auto settle = [] {
    for (int i = 0; i < 20; ++i) pumpEvents(std::chrono::milliseconds(5));
  };
  {
    DesktopWatch watch([&] { ++changes; });
    struct Row {
      const char* property;
      int expected;
    };
    for (const Row& row : {Row{"_NET_ACTIVE_WINDOW", 1}, Row{"_NET_CURRENT_DESKTOP", 1}, Row{"VANTLE_UNRELATED", 0}}) {
      SCOPED_TRACE(row.property);
      changes = 0;
      setRootProperty(row.property, 2);
      settle();
      EXPECT_EQ(changes, row.expected);
    }
  }
  changes = 0;
  setRootProperty("_NET_ACTIVE_WINDOW", 3);
  settle();
  EXPECT_EQ(changes, 0);  // the watch has ended
  for (const char* name : {"_NET_ACTIVE_WINDOW", "_NET_CURRENT_DESKTOP", "VANTLE_UNRELATED"})
    setRootProperty(name, std::nullopt);
}

}  // namespace
}  // namespace appkit
