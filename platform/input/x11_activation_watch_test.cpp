#include "input/x11_activation_watch.h"

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdlib>
#include <vector>

#include "fakes/paste_target/paste_target_process.h"
#include "input/x11_connection.h"

namespace input {
namespace {

// Plays the window manager's part: sets the root window's _NET_ACTIVE_WINDOW
// and removes it again at the end, so that later tests find the focus in
// front as on a desktop without one.
class ActiveWindowSetter {
 public:
  ActiveWindowSetter() : display_(openDisplay(std::nullopt)) {}
  ~ActiveWindowSetter() {
    XDeleteProperty(x(), root(), internAtom(x(), "_NET_ACTIVE_WINDOW"));
    XSync(x(), False);
  }

  void activate(Window window) { setRootWindowProperty("_NET_ACTIVE_WINDOW", XA_WINDOW, window); }
  void setRootWindowProperty(const char* name, Atom type, unsigned long value) {
    XChangeProperty(x(), root(), internAtom(x(), name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(x(), False);  // the change, and its notice, are out before this returns
  }
  // The top-level window whose _NET_WM_PID is `pid`.
  Window windowOf(int pid) {
    Window rootOut = None, parent = None, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(x(), root(), &rootOut, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == None; ++i)
        if (windowPid(x(), children[i]) == pid) found = children[i];
      if (children) XFree(children);
    }
    return found;
  }
  Window plainWindow() {
    const Window window = XCreateSimpleWindow(x(), root(), 0, 0, 10, 10, 0, 0, 0);
    XSync(x(), False);
    return window;
  }

 private:
  Display* x() const { return display_.get(); }
  Window root() const { return DefaultRootWindow(x()); }
  UniqueDisplay display_;
};

TEST(ActivationWatch, ReportsTheApplicationTheWindowManagerBringsToTheFront) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  fakes::PasteTargetProcess notes({"--name", "Notes"});
  ASSERT_EQ(notes.nextLine(), "ready");
  fakes::PasteTargetProcess mail({"--name", "Mail"});
  ASSERT_EQ(mail.nextLine(), "ready");
  ActiveWindowSetter manager;
  const Window notesWindow = manager.windowOf(notes.pid()), mailWindow = manager.windowOf(mail.pid());
  ASSERT_NE(notesWindow, None);
  ASSERT_NE(mailWindow, None);

  std::vector<RunningApplication> reported;
  ActivationWatch watch([&](const RunningApplication& app) { reported.push_back(app); }, std::nullopt);
  // Handles what the change sent: the setter's XSync has put it on the way.
  auto handle = [&] {
    pollfd fd{watch.connectionNumber(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1) << "no notice came";
    watch.dispatchEvents();
  };

  manager.activate(notesWindow);
  handle();
  manager.activate(mailWindow);
  handle();
  EXPECT_EQ(reported, (std::vector<RunningApplication>{{notes.pid(), "Notes", "paste-target"},
                                                       {mail.pid(), "Mail", "paste-target"}}));

  // Another property of the root window, and a window that names no
  // process, report nothing.
  reported.clear();
  manager.setRootWindowProperty("VANTLE_ACTIVATION_TEST", XA_CARDINAL, 1);
  handle();
  manager.activate(manager.plainWindow());
  handle();
  EXPECT_TRUE(reported.empty());
  watch.dispatchEvents();  // nothing waiting: returns at once
}

}  // namespace
}  // namespace input
