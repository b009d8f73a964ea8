// An Escape that a menu of ours takes, read on the real display by both of
// the Escape controller's paths: the menu's copy (the toolkit's) and the
// desktop's raw copy (the Escape source's thread) reach the main thread in
// either order, and neither order cancels; an Escape with no menu open
// still does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "appkit/toolkit.h"
#include "stenor/dictation/escape_x11_key_source.h"
#include "stenor/shell/menu_escape_watch.h"
#include "stenor/shell/menu_gtk.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace stenor {
namespace {

// What the Escape source posts to the main thread, run only when the test says.
class HeldJobs {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  // Waits for at least one job, then runs all there are.
  void runWhenPosted() {
    std::vector<std::function<void()>> jobs;
    support::waitUntil([&] {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
      return !jobs.empty();
    });
    for (auto& job : jobs) job();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
};

class MenuEscapeWatchX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    menus.emplace();
    typist = XOpenDisplay(nullptr);
    keys = X11EscapeKeySource::open([this](std::function<void()> job) { posted.post(std::move(job)); });
    ASSERT_TRUE(keys);
    escape = std::make_unique<CaptureEscapeController>([this] { ++cancels; }, keys,
                                                       [this](std::uint32_t time) { return menus->tookPress(time); });
    escape->update(true);
  }
  void TearDown() override {
    escape.reset();
    keys.reset();
    if (typist != nullptr) XCloseDisplay(typist);
    menus.reset();
  }
  void tapEscape() {
    const KeyCode code = XKeysymToKeycode(typist, XK_Escape);
    XTestFakeKeyEvent(typist, code, True, CurrentTime);
    XTestFakeKeyEvent(typist, code, False, CurrentTime);
    XSync(typist, False);
  }
  static void pumpUntil(const std::function<bool()>& ready) {
    support::waitUntil([&] {
      appkit::pumpEvents(std::chrono::milliseconds(5));
      return ready();
    });
  }

  std::optional<MenuEscapeWatch> menus;  // once the toolkit runs
  HeldJobs posted;
  Display* typist = nullptr;
  std::shared_ptr<X11EscapeKeySource> keys;
  std::unique_ptr<CaptureEscapeController> escape;
  int cancels = 0;
};

TEST_F(MenuEscapeWatchX11, AnEscapeTheMenuTookCancelsInNeitherOrder) {
  const struct {
    const char* name;
    bool copyFirst;  // the desktop's copy is seen before the menu has the key
  } rows[] = {{"the desktop's copy while the menu is open", true},
              {"the desktop's copy after the menu has closed", false}};
  const std::vector<MenuNode> nodes{{.title = "Open Vantle", .action = VantleMenuAction::openVantle()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held by the test too, to be read after it closed.
    GtkWidget* menu = GTK_WIDGET(g_object_ref(buildGtkMenu(nodes, [](const VantleMenuAction&) {})));
    popUpGtkMenu(menu, gdk_get_default_root_window());
    ASSERT_TRUE(gtk_widget_get_visible(menu)) << "the menu could not take the keyboard";
    tapEscape();
    if (row.copyFirst) posted.runWhenPosted();
    pumpUntil([&] { return !gtk_widget_get_visible(menu); });
    if (!row.copyFirst) posted.runWhenPosted();
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(escape->isActive());
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  tapEscape();
  posted.runWhenPosted();
  EXPECT_EQ(cancels, 1) << "with no menu open Escape cancels";
}

}  // namespace
}  // namespace stenor
