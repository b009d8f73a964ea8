#include "appkit/window_manager_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "appkit/toolkit.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xlib.h>

namespace appkit {
namespace {

// A client of its own that holds a selection by a window of its own while
// it lives, as a window manager holds its manager selection.
class SelectionHolder {
 public:
  explicit SelectionHolder(const char* selection) : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, selection, False), window_, CurrentTime);
    XSync(display_, False);
  }
  ~SelectionHolder() { XCloseDisplay(display_); }
  SelectionHolder(const SelectionHolder&) = delete;
  SelectionHolder& operator=(const SelectionHolder&) = delete;

 private:
  Display* display_;
  Window window_ = 0;
};

TEST(WindowManagerWatch, ReportsTheManagerSelectionTakenAndLeftAndNothingElse) {
  if (!ensureToolkit()) GTEST_SKIP() << "no display";
  int changes = 0;
  auto settle = [] {
    for (int i = 0; i < 20; ++i) pumpEvents(std::chrono::milliseconds(5));
  };
  std::optional<SelectionHolder> holder;
  {
    WindowManagerWatch watch([&] { ++changes; });
    settle();  // notices a former test left on the toolkit's connection
    struct Row {
      const char* what;
      std::function<void()> make;
      int expected;
    };
    const Row rows[] = {
        {"a window manager starts", [&] { holder.emplace("WM_S0"); }, 1},
        {"it ends", [&] { holder.reset(); }, 1},
        {"another selection is taken", [&] { holder.emplace("VANTLE_UNRELATED_S0"); }, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      changes = 0;
      row.make();
      settle();
      EXPECT_EQ(changes, row.expected);
    }
  }
  changes = 0;
  holder.emplace("WM_S0");
  settle();
  EXPECT_EQ(changes, 0);  // the watch has ended
}

}  // namespace
}  // namespace appkit
