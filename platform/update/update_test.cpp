/*
 * Tests the update layer against real files and real processes. The fixture writes small bundles
 * below a temporary home, which the tests then read back through bundleInformation() or run
 * programs from. The process test depends on its order: the children must be running before they
 * are looked up, and the lookups come before any signal is sent.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>

#include "support/child_process.h"
#include "support/temp_home.h"
#include "update/bundle_information.h"
#include "update/framework.h"
#include "update/running_applications.h"

namespace update {
namespace {

namespace fs = std::filesystem;

class UpdateLayer : public support::TempHomeTest {
 protected:
  // Writes a bundle holding only an Info.plist and returns its folder. The identifier goes into
  // the XML unescaped, so it must not contain characters such as & or <. A name may hold a
  // subfolder, as "Other/Desk.app" does.
  fs::path bundle(const std::string& name, const std::string& identifier) {
    const fs::path folder = tempHome.root() / name;
    support::writeText(folder / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>" +
                           identifier +
                           "</string><key>VantleUpdateFeedURL</key><string>https://u/f</string>"
                           "</dict></plist>\n");
    return folder;
  }
};

TEST_F(UpdateLayer, ReadsTheBundlesInformation) {
  const auto information = bundleInformation(bundle("Vantle.app", "io.quorb.vantle.desktop"));
  EXPECT_EQ(information.identifier, "io.quorb.vantle.desktop");
  EXPECT_EQ(*information.info.at(kFeedURLKey).asString(), "https://u/f");

  // One folder does not exist and the other exists without an Info.plist; both must give the same
  // empty record with url still set.
  for (const fs::path& missing : {tempHome.root() / "none.app", tempHome.root()}) {
    SCOPED_TRACE(missing);
    const auto empty = bundleInformation(missing);
    EXPECT_TRUE(empty.info.empty());
    EXPECT_EQ(empty.identifier, std::nullopt);
    EXPECT_EQ(empty.url, missing);
  }
}

TEST_F(UpdateLayer, TheBuiltInFrameworkStartsNoUpdater) {
  struct Silent : UpdaterDelegate {
    bool updaterMayPerformUpdateCheck() override { return true; }
    void didFindValidUpdate(const UpdateItem&) override {}
    void didNotFindUpdate() override {}
    void userDidMakeChoice(UserUpdateChoice, UpdateStage) override {}
    void didDownloadUpdate() override {}
    void failedToDownloadUpdate(const UpdateError&) override {}
    void userDidCancelDownload() override {}
    bool willInstallUpdateOnQuit() override { return false; }
    void willInstallUpdate(const UpdateItem&) override {}
    void didFinishUpdateCycle(const std::optional<UpdateError>&) override {}
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardShouldHandleShowingScheduledUpdate() override { return false; }
    void willHandleShowingUpdate(const UpdateItem&, UpdateStage) override {}
  } delegate;
  EXPECT_EQ(defaultFramework().startUpdater(delegate), nullptr);
  EXPECT_EQ(defaultFramework().version(), std::nullopt);
}

TEST_F(UpdateLayer, EndsTheProgramsOfOneCopyOfABundleOnly) {
  // Two copies of one application under one identifier, and a program outside both.
  auto program = [&](const std::string& name) {
    // Copies the binary rather than linking to it, since a bundle's programs are found by where
    // their executable file lies.
    const fs::path path = bundle(name, "io.example.desk") / "bin" / "sleep";
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path);
    return path;
  };
  support::Child first({program("Desk.app").string(), "30"});
  support::Child second({program("Other/Desk.app").string(), "30"});
  support::Child outside({"/bin/sleep", "30"});

  // Directory order in /proc is not promised to follow pid order, so both sides are sorted before
  // comparing.
  auto sorted = [](std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  EXPECT_EQ(sorted(runningApplications("io.example.desk")), sorted({first.pid(), second.pid()}));
  EXPECT_EQ(runningPrograms(tempHome.root() / "Desk.app"), std::vector<pid_t>{first.pid()});
  // The exception is the test's own pid, so first is not spared.
  terminatePrograms(tempHome.root() / "Desk.app", ::getpid());
  EXPECT_EQ(first.wait().signal, SIGTERM);

  // A child already ended by SIGTERM would report that signal from wait(), so seeing SIGKILL shows
  // it had survived the call above.
  for (support::Child* untouched : {&second, &outside}) {
    ::kill(untouched->pid(), SIGKILL);
    EXPECT_EQ(untouched->wait().signal, SIGKILL);  // untouched until now
  }
}

}  // namespace
}  // namespace update
