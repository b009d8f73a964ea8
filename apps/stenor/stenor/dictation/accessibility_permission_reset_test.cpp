/*
 * Checks the permission repair at two levels. A table of cases drives perform() with injected
 * operations that record their calls, so both the answer and the steps taken to reach it are
 * compared. A second test fixes the JSON shape, and a third runs the system version against a fake
 * tool that leaves a log.
 */
#include "stenor/dictation/accessibility_permission_reset.h"

#include <gtest/gtest.h>

#include "foundation/tool_table.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

TEST(AccessibilityPermissionReset, TheToolRunsOnlyForTheInstalledAppWithoutTheGrant) {
  struct Row {
    const char* name;
    bool trustedBefore;
    bool installed;
    std::int32_t toolStatus;
    bool trustedAfter;
    AccessibilityPermissionReset::Outcome outcome;
    bool toolRuns;
  };
  // In "the tool fails" the tool answers 1, so perform() stops there with one trust check made.
  // trustedAfter is true in that row on purpose: asking again by mistake would give "saved" and
  // fail the comparison.
  const std::vector<Row> rows{
      {"already trusted", true, true, 0, true, {"saved", "Vantle can already paste.", true}, false},
      {"run from a build folder", false, false, 0, true,
       {"blocked", "Only the installed Vantle app can reset its permission.", false}, false},
      {"the tool fails", false, true, 1, true,
       {"blocked", "The system didn’t reset it. In Settings, select Vantle, click −, then add it again.", false},
       true},
      {"reset and switched on again", false, true, 0, true, {"saved", "Vantle can paste.", true}, true},
      {"reset, not yet switched on", false, true, 0, false, {"prepared", "Turn on Vantle in the list again.", false},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both records are made anew for each row, so a count covers one perform() only.
    std::vector<std::vector<std::string>> runs;
    std::vector<bool> prompts;
    const AccessibilityPermissionReset reset{
        .run =
            [&](const std::string&, const std::vector<std::string>& arguments) {
              runs.push_back(arguments);
              return row.toolStatus;
            },
        .installedApp = [&] { return row.installed ? std::optional<fs::path>("/opt/Vantle.app") : std::nullopt; },
        .trusted =
            [&](bool prompt) {
              prompts.push_back(prompt);
              // The argument tells the two readings apart: perform() passes false before the reset
              // and true after it.
              return prompt ? row.trustedAfter : row.trustedBefore;
            }};
    EXPECT_EQ(reset.perform(), row.outcome);
    EXPECT_EQ(!runs.empty(), row.toolRuns);
    if (row.toolRuns) {
      EXPECT_EQ(runs[0], (std::vector<std::string>{"reset", "Accessibility", "io.quorb.vantle.desktop"}));
    }
    // The prompt is shown only after a reset that worked.
    EXPECT_EQ(prompts.size() == 2, row.toolRuns && row.toolStatus == 0);
  }
}

TEST(AccessibilityPermissionReset, OutcomeJsonIsTheContractResult) {
  EXPECT_EQ(AccessibilityPermissionReset::Outcome({"prepared", "Turn on Vantle in the list again.", false}).json(),
            foundation::JSONValue(foundation::JSONObject{{"status", "prepared"},
                                                         {"message", "Turn on Vantle in the list again."},
                                                         {"recordId", "accessibility-permission"},
                                                         {"accessibilityTrusted", false}}));
}

TEST(AccessibilityPermissionReset, TheSystemResetRunsTheToolOfTheToolTable) {
  support::TempHome home;
  const fs::path log = home.root() / "tccutil.log";
  home.setEnv("FAKE_TCCUTIL_LOG", log.string());
  home.setEnv("FAKE_TCCUTIL_STATUS", "1");
  foundation::setToolPath("tccutil", support::sourceDirectory() / "tests/fakes/tccutil/tccutil");
  AccessibilityPermissionReset reset = systemAccessibilityPermissionReset([] { return fs::path("/opt/Vantle.app"); });
  // Replaces the reading of the real display, which could grant the permission and end perform()
  // before the tool is reached.
  reset.trusted = [](bool) { return false; };
  EXPECT_EQ(reset.perform().status, "blocked");
  foundation::setToolPath("tccutil", "");
  // "blocked" is also the answer when no installed app is found, so the log is what shows that the
  // tool ran, and with which arguments.
  EXPECT_NE(support::readText(log).find("reset Accessibility io.quorb.vantle.desktop"), std::string::npos);
}

}  // namespace
}  // namespace stenor
