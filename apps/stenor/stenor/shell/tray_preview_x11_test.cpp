// tray-preview as the program runs it: the dry run's report, and the card
// shown on the display in its state's colour until it ends by itself.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "foundation/file_io.h"
#include "stenor/shell/tray_preview.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace stenor {
namespace {

namespace fs = std::filesystem;

fs::path stenorProgram() { return support::buildDirectory() / "bin" / "stenor"; }

// Collects the stage names in the order the log holds them, by text search instead of JSON
// parsing. The marker is 9 characters long, so in {"stage":"abc" it is found at 1, the value
// starts at 10 and its closing quote is at 13, which gives "abc". This relies on the log having no
// space after the colon and no escaped quote in a stage name.
std::vector<std::string> stages(const fs::path& statusDir) {
  std::vector<std::string> found;
  const std::string log = foundation::readFile(statusDir / "events.jsonl");
  std::size_t at = 0;
  while ((at = log.find("\"stage\":\"", at)) != std::string::npos) {
    at += 9;
    found.push_back(log.substr(at, log.find('"', at) - at));
  }
  return found;
}

// The trim only decides whether the state is blank; the text itself comes back untouched. "
// blocked " therefore keeps its spaces, and trayColor, which compares exactly, would paint it
// green.
TEST(TrayPreview, StateColoursAndTheBlankState) {
  EXPECT_EQ(trayPreviewState("   "), "ready");
  EXPECT_EQ(trayPreviewState(" blocked "), " blocked ");
  EXPECT_EQ(trayColor("RECORDING"), trayColor("ready"));  // compared exactly: green
  EXPECT_NE(trayColor("recording"), trayColor("ready"));
}

// Needs no display: the dry run returns before the toolkit is opened. The printed line has no
// colon after the state, while the status message has one.
TEST(TrayPreview, DryRunOnlyReports) {
  support::TempHome home;
  const fs::path status = home.root() / "status";
  const auto run = support::runProgram(stenorProgram(), {"stenor", "tray-preview", "--dry-run", "--state", "blocked",
                                                         "--message", "Vantle ready", "--status-dir", status.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "tray preview dry-run: blocked Vantle ready\n");
  EXPECT_EQ(stages(status), (std::vector<std::string>{"tray-preview-dry-run"}));
  EXPECT_NE(foundation::readFile(status / "current.json").find("Tray preview blocked: Vantle ready"), std::string::npos);
}

// The mapped 360 × 86 window, if one is on the display.
std::optional<Window> findCard(Display* display) {
  // Only direct children of the root window are examined, so a card reparented into a window
  // manager's frame would not be found. Xlib lists children from bottom to top, so with several
  // matches the topmost wins.
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  std::optional<Window> card;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width == 360 && a.height == 86)
      card = children[i];
  }
  if (children != nullptr) XFree(children);
  return card;
}

TEST(TrayPreviewX11, ShowsTheCardInItsStateColourAndEndsByItself) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) GTEST_SKIP() << "no display";
  struct Row {
    std::string state;
    int red, green, blue;
  };
  // The numbers are trayColor's fractions times 255, for example 0.231 * 255 = 58.9, so 59. The
  // blank state must come out in the green of "ready".
  for (const Row& row : {Row{"recording", 255, 59, 48}, Row{"   ", 52, 199, 89}, Row{"processing", 255, 204, 0}}) {
    SCOPED_TRACE(row.state);
    support::TempHome home;
    const fs::path status = home.root() / "status";
    // Half a second is above the 0.2 s minimum, and the window lookup and pixel read below have to
    // fit into it.
    support::Child child({stenorProgram().string(), "tray-preview", "--state", row.state, "--duration", "0.5",
                          "--status-dir", status.string()},
                         {{"DISPLAY", getenv("DISPLAY")}});
    std::optional<Window> card;
    support::waitUntil([&] { return (card = findCard(display)).has_value(); });
    int x = 0, y = 0;
    Window ignored;
    // Window attributes give a position relative to the parent; translating the card's own origin
    // gives it relative to the screen.
    XTranslateCoordinates(display, *card, DefaultRootWindow(display), 0, 0, &x, &y, &ignored);
    // 28 points in from the top-right corner of the 1280 × 800 screen.
    EXPECT_EQ(x, 1280 - 360 - 28);
    EXPECT_EQ(y, 28);
    // The dot's middle, 22 + 13 in and 30 + 13 up from the card's bottom.
    XImage* pixel = nullptr;
    // A window can be mapped before its first drawing, so the read repeats until the pixel is no
    // longer black. The mask drops the top byte, which is not part of the colour. Each image is
    // freed before the next is fetched, and the last one is kept for the checks below.
    support::waitUntil([&] {
      if (pixel) XDestroyImage(pixel);
      pixel = XGetImage(display, *card, 35, 86 - 43, 1, 1, AllPlanes, ZPixmap);
      return pixel != nullptr && (XGetPixel(pixel, 0, 0) & 0xffffff) != 0;
    });
    const unsigned long value = XGetPixel(pixel, 0, 0);
    XDestroyImage(pixel);
    // The pixel is read as 0xRRGGBB: recording is about 0xff3b30, which splits into 255, 59 and
    // 48. The tolerance of 3 absorbs rounding.
    EXPECT_NEAR(static_cast<int>((value >> 16) & 0xff), row.red, 3);
    EXPECT_NEAR(static_cast<int>((value >> 8) & 0xff), row.green, 3);
    EXPECT_NEAR(static_cast<int>(value & 0xff), row.blue, 3);
    const support::ChildResult result = child.wait();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(stages(status), (std::vector<std::string>{"tray-preview-visible", "tray-preview-hidden"}));
  }
  XCloseDisplay(display);
}

// "inf" sets no timer at all, while the two finite values are cut to kLongestSeconds, whose
// 4294967295 ms just fit the timer's 32 bits.
TEST(TrayPreviewX11, AnEndlessOrVeryLongDurationKeepsTheCardAndNanIsRefused) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) GTEST_SKIP() << "no display";
  // 4294967.396 s are 2^32 + 100 ms: a timer that wrapped would fire at once.
  for (const std::string duration : {"inf", "4294967.396", "1e300"}) {
    SCOPED_TRACE(duration);
    support::TempHome home;
    support::Child child({stenorProgram().string(), "tray-preview", "--duration", duration, "--status-dir",
                          (home.root() / "status").string()},
                         {{"DISPLAY", getenv("DISPLAY")}});
    support::waitUntil([&] { return findCard(display).has_value(); });
    // Well past the 0.2 s a wrongly short timer would keep the card.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(findCard(display).has_value());
    // The process is ended and waited for before the next round, whose findCard would otherwise
    // accept this card.
    kill(child.pid(), SIGTERM);
    child.wait();
  }
  support::TempHome home;
  // showTrayPreview relies on this refusal: comparisons with NaN are false, so it would pass both
  // the 0.2 s minimum and the std::min unchanged, and lround of NaN has no defined result.
  support::Child refused({stenorProgram().string(), "tray-preview", "--duration", "nan", "--status-dir",
                          (home.root() / "status").string()},
                         {{"DISPLAY", getenv("DISPLAY")}});
  const support::ChildResult result = refused.wait();
  EXPECT_NE(result.exitStatus, 0);
  EXPECT_NE(result.standardError.find("isn\u2019t in the correct format"), std::string::npos) << result.standardError;
  XCloseDisplay(display);
}

}  // namespace
}  // namespace stenor
