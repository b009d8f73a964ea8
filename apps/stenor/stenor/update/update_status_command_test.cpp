// `stenor update-status` run from a fake installed bundle in a temporary home.

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "stenor/shell/lifecycle_test_support.h"
#include "stenor/update/update_configuration.h"
#include "stenor/update/vantle_updater.h"
#include "support/child_process.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// Runs the real command as a child process, so the dictionary is read from a property list on disk
// and the result is judged by what is printed.
class UpdateStatusCommand : public testing::LifecycleTest {
 protected:
  // Installs the agent in a bundle with `entries` (plist XML) in its Info.plist.
  fs::path installWith(const std::string& entries, const std::string& folder = "Vantle.app") {
    // The property list is written after installApp() and placed relative to the agent it returns.
    // `entries` goes into the dictionary unescaped, so it must be well-formed key and value pairs.
    const fs::path agent = installApp("io.quorb.vantle.desktop", false, folder);
    support::writeText(agent.parent_path().parent_path() / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
                       "<key>CFBundleIdentifier</key><string>io.quorb.vantle.desktop</string>" +
                           entries + "</dict>\n</plist>\n");
    return agent;
  }
};

// The feed has a blank before it and a tab after it, and both must be gone from the printed
// address and from the reason.
TEST_F(UpdateStatusCommand, PrintsTheBundlesConfiguration) {
  const fs::path agent = installWith(
      "<key>VantleUpdateFeedURL</key><string> https://updates.example.com/feed.xml\t</string>"
      "<key>VantleUpdatePublicEDKey</key>"
      "<string>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</string>"
      "<key>VantleUpdateAutomaticChecks</key><true/>"
      "<key>CFBundleShortVersionString</key><string>2.0</string>"
      "<key>CFBundleVersion</key><string>2000</string>");
  const auto result = stenor({"update-status"}, agent);
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const auto printed = updateConfigurationFromJSON(foundation::parseJSON(result.standardOutput));
  // Compares the whole value, so updaterVersion, which is not set here, must be absent too. The
  // expected path is canonical because a temporary folder can lie behind a symbolic link.
  EXPECT_EQ(printed, (UpdateConfiguration{.available = true,
                                          .reason = "Updates are signed and checked against "
                                                    "https://updates.example.com/feed.xml.",
                                          .bundlePath = fs::canonical(appFolder()).string(),
                                          .feedURL = "https://updates.example.com/feed.xml",
                                          .publicKeyConfigured = true,
                                          .automaticChecks = true,
                                          .currentVersion = "2.0",
                                          .currentBuild = "2000"}));
  // Slashes are printed as they are.
  EXPECT_NE(result.standardOutput.find("\"https://updates.example.com/feed.xml\""),
            std::string::npos);
}

// The folder "Vantle" lacks the .app extension, so updates are unavailable. That is an answer and
// not a failure: the command still exits with 0.
TEST_F(UpdateStatusCommand, LeavesAbsentVersionsOutWhereTheStatusHasNull) {
  const fs::path agent = installWith("", "Vantle");
  const auto result = stenor({"update-status"}, agent);
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const auto printed = foundation::parseJSON(result.standardOutput);
  // A null pointer means that the key is not there at all, unlike a key holding JSON null.
  EXPECT_EQ(printed.member("currentVersion"), nullptr);
  EXPECT_EQ(printed.member("currentBuild"), nullptr);
  EXPECT_EQ(printed.member("feedURL"), nullptr);
  EXPECT_EQ(printed.member("updaterVersion"), nullptr);
  EXPECT_EQ(*printed.member("reason")->asString(), "Updates need the installed Vantle.app.");

  // The same configuration in an updater that was never started: its status keeps the keys and
  // gives them null, and the phase stays unavailable.
  const VantleUpdater updater(updateConfigurationFromJSON(printed), {});
  const auto status = updater.status().jsonValue();
  EXPECT_TRUE(status.member("currentVersion")->isNull());
  EXPECT_TRUE(status.member("currentBuild")->isNull());
  EXPECT_EQ(*status.member("phase")->asString(), "unavailable");
}

}  // namespace
}  // namespace stenor
