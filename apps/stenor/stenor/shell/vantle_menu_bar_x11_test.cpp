// The status item's controller driven with a manual clock: the refresh
// throttle, the item shown and hidden as the preferences file's
// modification time says, the audio devices looked at every 2 s while
// idle and never while busy, and the recording pulse with its still icon
// under reduced motion. GTK builds the menus, so these need the display;
// the item's D-Bus side talks to a session bus of the test's own (with no
// bus at all the indicator library warns on every item it makes).
#include "stenor/shell/vantle_menu_bar.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "appkit/toolkit.h"
#include "stenor/bar/native_tray_test_fixture.h"
#include "support/private_session_bus.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using Indicator = VantleMenuModel::Indicator;

const foundation::SystemTime kStart = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

class MenuRuntime final : public VantleMenuRuntime {
 public:
  std::string capture = "idle";
  std::optional<foundation::SystemTime> started;
  std::optional<std::string> error;
  std::string captureState() const override { return capture; }
  std::string pipelineStage() const override { return "transcribing"; }
  std::optional<foundation::SystemTime> startedAt() const override { return started; }
  std::optional<std::string> captureWarning() const override { return std::nullopt; }
  std::optional<std::string> lastError() const override { return error; }
  void setLastError(std::optional<std::string> e) override { error = std::move(e); }
  std::string hotkeyState() const override { return "ready"; }
  std::optional<std::string> hotkeyError() const override { return std::nullopt; }
  std::optional<std::string> latestText() const override { return std::nullopt; }
  void pasteText(const std::string&) override {}
};

// GIO keeps one session bus connection for the process and ends the
// process when that bus goes away: the bus lives as long as the test
// program (it ends with it), and is never stopped before.
const support::PrivateSessionBus& sessionBus() {
  static const auto* bus = new support::PrivateSessionBus;
  return *bus;
}

class VantleMenuBarX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    if (sessionBus().address().empty()) GTEST_SKIP() << "no dbus-daemon";
    tempHome.setEnv("DBUS_SESSION_BUS_ADDRESS", sessionBus().address());
  }
  VantleMenuBarController& bar() {
    if (!controller) {
      VantleMenuServices services;
      services.now = [this] { return scheduler.now(); };
      services.resolveAudioInput = [this](const std::optional<fs::path>&) {
        ++deviceLooks;
        return audio;
      };
      source = std::make_unique<VantleMenuSource>(runtime, status, std::nullopt, [](const std::string&) {}, services);
      VantleMenuBarEnvironment environment;
      environment.scheduler = &scheduler;
      environment.reduceMotion = [this] { return reduceMotion; };
      environment.darkPanel = appkit::prefersDarkAppearance;
      environment.iconFolder = tempHome.root() / "icons";
      environment.onVisibility = [this](bool shown) { visibility.push_back(shown); };
      controller = std::make_unique<VantleMenuBarController>(*source, std::move(environment));
    }
    return *controller;
  }
  // The service loop's turns: an unforced refresh every `step` for `span`.
  void run(std::chrono::duration<double> span, std::chrono::duration<double> step = 50ms) {
    for (auto t = std::chrono::duration<double>(0); t < span; t += step) {
      scheduler.advance(step);
      bar().refresh(false);
    }
  }
  void writePreferences(bool showIcon, std::chrono::seconds age) {
    DictationPreferences preferences;
    preferences.showMenuBarIcon = showIcon;
    preferences.persist(status);
    // Distinct modification times however fast the test runs.
    fs::last_write_time(status / "dictation-preferences.json", fs::file_time_type::clock::now() - age);
  }

  stenor::testing::ManualScheduler scheduler{kStart};
  MenuRuntime runtime;
  fs::path status = tempHome.root() / "status";
  AudioInputResolution audio;
  int deviceLooks = 0;
  bool reduceMotion = false;
  std::vector<bool> visibility;
  std::unique_ptr<VantleMenuSource> source;
  std::unique_ptr<VantleMenuBarController> controller;
};

TEST_F(VantleMenuBarX11, UnforcedRefreshesRunAtMostEveryFifthOfASecond) {
  bar();
  EXPECT_EQ(bar().indicator(), Indicator::idle);
  runtime.capture = "processing";
  scheduler.advance(100ms);
  bar().refresh(false);
  EXPECT_EQ(bar().indicator(), Indicator::idle);  // within 0.2 s of the last one
  bar().refresh(true);
  EXPECT_EQ(bar().indicator(), Indicator::processing);  // forced
  runtime.capture = "idle";
  scheduler.advance(150ms);
  bar().refresh(false);
  EXPECT_EQ(bar().indicator(), Indicator::processing);
  scheduler.advance(50ms);
  bar().refresh(false);
  EXPECT_EQ(bar().indicator(), Indicator::idle);
}

TEST_F(VantleMenuBarX11, TheItemFollowsThePreferencesFilesModificationTime) {
  writePreferences(true, 30s);
  bar();
  EXPECT_EQ(visibility, (std::vector<bool>{true}));
  writePreferences(false, 20s);
  run(250ms);
  EXPECT_EQ(bar().indicator(), std::nullopt);  // hidden within about 0.2 s
  EXPECT_EQ(visibility, (std::vector<bool>{true, false}));
  // Touched without a change: read again, nothing visible changes.
  fs::last_write_time(status / "dictation-preferences.json", fs::file_time_type::clock::now() - 10s);
  run(250ms);
  EXPECT_EQ(bar().indicator(), std::nullopt);
  EXPECT_EQ(visibility, (std::vector<bool>{true, false, false}));
  // Shown again: the current state's icon at once.
  runtime.capture = "processing";
  writePreferences(true, 5s);
  run(250ms);
  EXPECT_EQ(bar().indicator(), Indicator::processing);
  EXPECT_EQ(bar().iconName(), "vantle-processing");
  // An unchanged file is not read again.
  const std::size_t reads = visibility.size();
  run(1s);
  EXPECT_EQ(visibility.size(), reads);
}

TEST_F(VantleMenuBarX11, DevicesAreLookedAtEveryTwoSecondsWhileIdleAndNeverWhileBusy) {
  bar();
  EXPECT_EQ(deviceLooks, 1);
  run(1900ms);
  EXPECT_EQ(deviceLooks, 1);
  // Every usable input lost: the icon shows it at the next look.
  audio.unavailableReason = "No microphone is available.";
  run(200ms);
  EXPECT_EQ(deviceLooks, 2);
  EXPECT_EQ(bar().indicator(), Indicator::error);
  audio.unavailableReason.reset();
  for (const std::string busy : {"recording", "processing"}) {
    SCOPED_TRACE(busy);
    runtime.capture = busy;
    runtime.started = scheduler.now();
    const int before = deviceLooks;
    run(10s);
    EXPECT_EQ(deviceLooks, before);
  }
  // The status line still counts while recording, from the last look.
  runtime.capture = "recording";
  runtime.started = scheduler.now();
  run(5100ms);
  EXPECT_EQ(bar().menu().front().title, "Listening… 0:05");
  runtime.capture = "idle";
  run(2100ms);
  EXPECT_GT(deviceLooks, 2);
  EXPECT_EQ(bar().indicator(), Indicator::idle);
}

TEST_F(VantleMenuBarX11, TheRecordingIconPulsesAndStandsStillUnderReducedMotion) {
  bar();
  runtime.capture = "recording";
  bar().refresh(true);
  EXPECT_TRUE(bar().pulsing());
  std::vector<std::string> shown{bar().iconName()};
  for (int i = 0; i < 6; ++i) {
    scheduler.advance(150ms);
    shown.push_back(bar().iconName());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"vantle-recording-1", "vantle-recording-2", "vantle-recording-3",
                                             "vantle-recording-4", "vantle-recording-5", "vantle-recording-6",
                                             "vantle-recording-1"}));
  // Reduced motion switched on mid-recording: the next tick stops the pulse
  // and the still icon stands in.
  reduceMotion = true;
  scheduler.advance(150ms);
  scheduler.runNextTurn();
  EXPECT_FALSE(bar().pulsing());
  EXPECT_EQ(bar().iconName(), "vantle-recording");
  EXPECT_EQ(scheduler.repeating(), 0u);
  // A recording that starts under reduced motion never pulses.
  runtime.capture = "idle";
  bar().refresh(true);
  runtime.capture = "recording";
  bar().refresh(true);
  EXPECT_FALSE(bar().pulsing());
  EXPECT_EQ(bar().iconName(), "vantle-recording");
  // Leaving the recording stops a pulse.
  reduceMotion = false;
  runtime.capture = "idle";
  bar().refresh(true);
  runtime.capture = "recording";
  bar().refresh(true);
  EXPECT_TRUE(bar().pulsing());
  runtime.capture = "idle";
  bar().refresh(true);
  EXPECT_FALSE(bar().pulsing());
  EXPECT_EQ(bar().iconName(), "vantle-idle");
}

// The colour of the opaque pixels of a picture: 1 all white, 0 all black,
// -1 mixed or none.
int inkOf(const fs::path& png) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  int white = 0, black = 0;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < cairo_image_surface_get_height(image); ++y)
      for (int x = 0; x < cairo_image_surface_get_width(image); ++x) {
        const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x);
        if ((pixel >> 24) != 0xff) continue;
        ++((pixel & 0xffffff) == 0xffffff ? white : black);
      }
  }
  cairo_surface_destroy(image);
  if (white > 0 && black == 0) return 1;
  if (black > 0 && white == 0) return 0;
  return -1;
}

TEST_F(VantleMenuBarX11, TheIconsInkFollowsTheDesktopsTheme) {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* theme = nullptr;
  gboolean preferDark = FALSE;
  g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  struct Step {
    const char* theme;
    gboolean preferDark;
    int ink;  // white on a dark panel, black on a light one
  };
  const Step steps[] = {
      {"Adwaita", FALSE, 1},
      {"Adwaita-light", FALSE, 0},
      {"Adwaita-light", TRUE, 1},
      {"Adwaita-light", FALSE, 0},
      {"Adwaita", FALSE, 1},
  };
  bool first = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.theme) + (step.preferDark ? ", dark preferred" : ""));
    g_object_set(settings, "gtk-theme-name", step.theme, "gtk-application-prefer-dark-theme", step.preferDark, nullptr);
    if (first) bar();
    first = false;
    run(250ms);
    for (const auto& [capture, icon] : {std::pair{"idle", "vantle-idle"}, std::pair{"processing", "vantle-processing"}}) {
      runtime.capture = capture;
      run(250ms);
      EXPECT_EQ(bar().iconName(), icon);
      EXPECT_EQ(inkOf(bar().iconFile()), step.ink) << bar().iconFile();
      // The panel finds the icon in the folder the item gives it.
      const fs::path shown = bar().indicatorIconFolder() / (bar().iconName() + ".png");
      EXPECT_EQ(inkOf(shown), step.ink) << shown;
    }
  }
  g_object_set(settings, "gtk-theme-name", theme, "gtk-application-prefer-dark-theme", preferDark, nullptr);
  g_free(theme);
}

}  // namespace
}  // namespace stenor
