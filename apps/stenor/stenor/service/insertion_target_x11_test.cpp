// Where the agent pastes while one of the product's own windows is in front:
// into the application that was in front before it. The test plays the
// window manager's part on the display: it sets the root window's
// _NET_ACTIVE_WINDOW as each application comes forward and moves the focus
// with it.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

#include "fakes/paste_target/paste_target_process.h"
#include "stenor/service/agent_process_test_support.h"

namespace stenor::testing {
namespace {

class Desktop {
 public:
  Desktop() : x_(XOpenDisplay(nullptr)) {}
  ~Desktop() {
    if (!x_) return;
    XDeleteProperty(x_, root(), active());
    XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The top-level window whose _NET_WM_PID is `pid`, or 0.
  Window windowOf(pid_t pid) {
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(x_, root(), &rootOut, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x_, children[i], XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success && data) {
        if (items == 1 && *reinterpret_cast<long*>(data) == pid) found = children[i];
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // As a window manager does when `window` comes forward.
  void bringForward(Window window) {
    XChangeProperty(x_, root(), active(), XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
    XSetInputFocus(x_, window, RevertToParent, CurrentTime);
    XSync(x_, False);
  }
  // The manager leaves; the focus alone tells which window is in front.
  void forgetActiveWindow() {
    XDeleteProperty(x_, root(), active());
    XSync(x_, False);
  }

 private:
  Window root() const { return DefaultRootWindow(x_); }
  Atom active() const { return XInternAtom(x_, "_NET_ACTIVE_WINDOW", False); }
  Display* x_;
};

class InsertionTargetX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(desktop.ok());
  }
  fs::path socket() const { return tempHome.root() / "run" / "agent.sock"; }
  fs::path statusDir() const { return tempHome.root() / "status"; }
  // Answered only after the agent has handled what reached it before: each
  // pass of its loop takes one connection, then dispatches every descriptor
  // that is ready.
  void settle() {
    for (int i = 0; i < 2; ++i) exchange(socket(), "{\"id\":\"s\",\"method\":\"getStatus\",\"version\":1}\n");
  }

  Desktop desktop;
};

TEST_F(InsertionTargetX11, TextPastedWhileAProductWindowIsInFrontGoesToTheApplicationBeforeIt) {
  fakes::PasteTargetProcess notes({"--name", "Notes"});
  ASSERT_EQ(notes.nextLine(), "ready");
  fakes::PasteTargetProcess vantle({"--name", "Vantle", "--instance", "io.quorb.vantle.desktop"});
  ASSERT_EQ(vantle.nextLine(), "ready");
  const Window notesWindow = desktop.windowOf(notes.pid()), vantleWindow = desktop.windowOf(vantle.pid());
  ASSERT_NE(notesWindow, 0u);
  ASSERT_NE(vantleWindow, 0u);

  AgentProcess agent({"--socket", socket().string(), "--status-dir", statusDir().string()},
                     {{"VANTLE_STENOR_DISABLE_UI", "1"}});
  waitForStage(statusDir(), "contract-server-listening");
  settle();  // answering at all, it has started up: it watches the display
  desktop.bringForward(notesWindow);
  settle();
  desktop.bringForward(vantleWindow);
  settle();
  desktop.forgetActiveWindow();

  const std::string answer =
      exchange(socket(), "{\"id\":\"p\",\"method\":\"insertText\",\"params\":{\"text\":\"meet at noon\"},\"version\":1}\n");
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  EXPECT_EQ(fakes::PasteTargetProcess::pastedText(notes.nextLine(std::chrono::seconds(10))), "meet at noon");
}

}  // namespace
}  // namespace stenor::testing
