#include "stenor/dictation/outcome_action_perform.h"

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/tool_table.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class RecordingSystem final : public OutcomeActionSystem {
 public:
  void openDesktop(std::optional<DesktopSurface> surface) override {
    // A surface is appended by its raw value, so setup gives "desktop:setup" and an absent one
    // plain "desktop".
    calls.push_back(surface ? "desktop:" + rawValue(*surface) : "desktop");
  }
  bool openMicrophoneSettings() override {
    calls.push_back("microphone settings");
    return settingsOpen;
  }
  void relaunchAgent(const std::string& reason) override { calls.push_back("relaunch:" + reason); }

  bool settingsOpen = true;
  std::vector<std::string> calls;
};

class OutcomeActionPerformTest : public support::TempHomeTest {};

TEST_F(OutcomeActionPerformTest, EachActionAsksTheDesktopForItsOwnRemedy) {
  struct Row {
    OutcomeAction action;
    bool settingsOpen;
    bool result;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows{
      {OutcomeAction::allowAccessibility(), true, true, {"desktop:setup"}},
      {OutcomeAction::openVantle(), true, true, {"desktop"}},
      {OutcomeAction::openMicrophoneSettings(), true, true, {"microphone settings"}},
      {OutcomeAction::openMicrophoneSettings(), false, false, {"microphone settings"}},
      {OutcomeAction::restartVantle(), true, false,
       {"relaunch:restarted from the bar to recover the microphone"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action.id());
    // Made anew for each row, so calls holds only what that row's action asked for.
    RecordingSystem system;
    system.settingsOpen = row.settingsOpen;
    EXPECT_EQ(perform(row.action, tempHome.root(), system), row.result);
    EXPECT_EQ(system.calls, row.calls);
  }
}

TEST_F(OutcomeActionPerformTest, UseMicrophoneMakesItThePreferredInputOrReportsFalse) {
  RecordingSystem system;
  const fs::path status = tempHome.root() / "status";
  EXPECT_TRUE(perform(OutcomeAction::useMicrophone("usb-7", "USB Mic"), status, system));
  EXPECT_EQ(foundation::parseJSON(support::readText(status / "audio-input.json")),
            foundation::JSONValue(foundation::JSONObject{{"deviceId", "usb-7"}}));

  // A regular file stands where the status directory's parent should be, so the directory cannot
  // be created and the save fails.
  support::writeText(tempHome.root() / "plain-file", "x");
  EXPECT_FALSE(perform(OutcomeAction::useMicrophone("usb-8", "Other"), tempHome.root() / "plain-file" / "status",
                       system));
  // Covers both saves above: neither the one that worked nor the one that failed asked the desktop
  // for anything.
  EXPECT_TRUE(system.calls.empty());
  // The failed save of usb-8 left the earlier choice of usb-7 in place.
  EXPECT_EQ(foundation::parseJSON(support::readText(status / "audio-input.json")),
            foundation::JSONValue(foundation::JSONObject{{"deviceId", "usb-7"}}));
}

TEST_F(OutcomeActionPerformTest, MicrophoneSettingsOpenTheVolumeControlOnItsInputDevices) {
  const fs::path log = tempHome.root() / "opened";
  const fs::path tool = tempHome.root() / "pavucontrol";
  // The script writes its arguments to the log, which shows later what the tool was started with.
  support::writeText(tool, "#!/bin/sh\necho \"$@\" > " + log.string() + "\n");
  fs::permissions(tool, fs::perms::owner_all);
  foundation::setToolPath("pavucontrol", tool);
  EXPECT_TRUE(systemOutcomeActions().openMicrophoneSettings());
  foundation::setToolPath("pavucontrol", tempHome.root() / "missing");
  EXPECT_FALSE(systemOutcomeActions().openMicrophoneSettings());
  foundation::setToolPath("pavucontrol", "");
  // The script runs on its own after the spawn returns, so its log is polled. The text is compared
  // too, because the shell creates the file before echo fills it.
  support::waitUntil([&] { return fs::exists(log) && support::readText(log) == "--tab=4\n"; });
}

}  // namespace
}  // namespace stenor
