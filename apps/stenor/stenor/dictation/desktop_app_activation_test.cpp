/*
 * Tests the activation logic against a fake platform, then the Linux platform against real
 * processes and files in a temporary home. In the first half each test sets up a FakeState, hands
 * a FakePlatform that refers to it to a DesktopAppActivation, and reads back the recorded raises
 * and launches. In the second half small bundles with a property list and a program are written to
 * disk, then found through running processes or a desktop entry and started for real.
 */
#include "stenor/dictation/desktop_app_activation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include "log/log_sink.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// The pid the fake reports as the current process, which runningDesktop must skip.
constexpr int kSelf = 100;

// Records what the activation asks of the platform; completions are held
// until the test finishes them.
struct FakeState {
  std::vector<DesktopRunningApplication> running;
  // Set by default so that launches go through; a test resets it to stand for an application that
  // is not installed.
  std::optional<fs::path> location = fs::path("/opt/Vantle Desktop.app");
  std::vector<int> activated;
  std::vector<DesktopLaunchConfiguration> launches;
  std::vector<std::function<void(std::optional<std::string>)>> completions;
};

class FakePlatform : public DesktopApplicationPlatform {
 public:
  explicit FakePlatform(FakeState& state) : state_(state) {}
  std::vector<DesktopRunningApplication> runningApplications(const std::string& bundleIdentifier) override {
    EXPECT_EQ(bundleIdentifier, "io.quorb.vantle.desktop");
    // Returned afresh on each call, so a test can change the running list between two calls on the
    // same activation.
    return state_.running;
  }
  int currentProcessID() override { return kSelf; }
  void activateAllWindows(int pid) override { state_.activated.push_back(pid); }
  std::optional<fs::path> applicationLocation(const std::string&) override { return state_.location; }
  void openApplication(const fs::path& location, const DesktopLaunchConfiguration& configuration,
                       std::function<void(std::optional<std::string>)> completion) override {
    EXPECT_EQ(location, state_.location);
    state_.launches.push_back(configuration);
    // Holding the completion leaves the activation's opening_ flag set, as during a launch that
    // has not finished; the test decides when and how it ends.
    state_.completions.push_back(std::move(completion));
  }

 private:
  // The activation owns the platform, so the records live outside it where the test can still read
  // them. The state has to outlive the activation, hence it is declared first in each test.
  FakeState& state_;
};

// Has a pid other than kSelf and the exact file name "Electron", so runningDesktop accepts it.
const DesktopRunningApplication kDesktop{200, fs::path("/opt/Vantle Desktop.app/bin/Electron")};

// The first field is fixed at true because openDesktop asks for a new instance on every launch.
DesktopLaunchConfiguration launch(bool activates, std::vector<std::string> arguments) {
  return {true, activates, std::move(arguments)};
}

TEST(DesktopAppActivationTest, OpenDesktopActivatesOrLaunches) {
  struct Row {
    const char* name;
    bool running;
    std::optional<DesktopSurface> surface;
    std::vector<int> activated;
    std::vector<DesktopLaunchConfiguration> launches;
  };
  // A running desktop with a surface expects both effects: 200 is raised, and a launch follows
  // with activates false, since the front window has already been seen to. Without a running
  // desktop nothing is raised and the launch itself activates.
  const Row rows[] = {
      {"running, no surface", true, std::nullopt, {200}, {}},
      {"running, setup", true, DesktopSurface::setup, {200}, {launch(false, {"--vantle-surface=setup"})}},
      {"not running, no surface", false, std::nullopt, {}, {launch(true, {})}},
      {"not running, settings", false, DesktopSurface::settings, {}, {launch(true, {"--vantle-surface=settings"})}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh objects for each row: the completions are never run here, so a shared activation would
    // refuse every launch after the first.
    FakeState state;
    if (row.running) state.running = {kDesktop};
    DesktopAppActivation activation(std::make_unique<FakePlatform>(state));
    activation.openDesktop(row.surface);
    EXPECT_EQ(state.activated, row.activated);
    EXPECT_EQ(state.launches, row.launches);
  }
}

TEST(DesktopAppActivationTest, OneLaunchAtATimeAndFailureIsLoggedAndCleared) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  FakeState state;
  DesktopAppActivation activation(std::make_unique<FakePlatform>(state));
  activation.openDesktop(DesktopSurface::setup);
  // The application shows up while the first launch is still pending. The second call therefore
  // raises 200 but stops at the opening_ check, which leaves one launch recorded.
  state.running = {kDesktop};
  activation.openDesktop(DesktopSurface::setup);
  EXPECT_EQ(state.activated, std::vector<int>{200});
  ASSERT_EQ(state.launches.size(), 1u);

  // Ending the first launch with an error must do two things: write exactly one log entry and
  // clear the flag.
  state.completions[0]("No such file or directory");
  ASSERT_EQ(sink->entries().size(), 1u);
  EXPECT_EQ(sink->entries()[0].message, "Vantle desktop could not open: No such file or directory");
  EXPECT_EQ(sink->entries()[0].type, oslog::LogType::error);

  // The flag is clear again, so this request becomes the second launch; its success at index 1
  // adds nothing to the log.
  activation.openDesktop(DesktopSurface::settings);
  EXPECT_EQ(state.launches.size(), 2u);
  state.completions[1](std::nullopt);
  EXPECT_EQ(sink->entries().size(), 1u);
}

TEST(DesktopAppActivationTest, NotInstalledIsIgnored) {
  FakeState state;
  state.location.reset();
  DesktopAppActivation activation(std::make_unique<FakePlatform>(state));
  // Tried with and without a surface, since both ways must end quietly when no location is found.
  activation.openDesktop(DesktopSurface::setup);
  activation.openDesktop(std::nullopt);
  EXPECT_TRUE(state.launches.empty());
  EXPECT_TRUE(state.activated.empty());
}

TEST(DesktopAppActivationTest, RunningDesktopSkipsSelfOtherExecutablesAndUnknownLocations) {
  FakeState state;
  // The first four entries each fail one check: own pid, unknown executable, wrong letter case,
  // and a longer name that merely begins with "Electron". The last two both qualify.
  state.running = {
      {kSelf, fs::path("/opt/Vantle Desktop.app/bin/Electron")},
      {300, std::nullopt},
      {301, fs::path("/opt/Vantle Desktop.app/bin/electron")},
      {302, fs::path("/opt/Vantle Desktop.app/bin/Electron Helper")},
      {303, fs::path("/opt/Vantle Desktop.app/bin/Electron")},
      {304, fs::path("/opt/Vantle Desktop.app/bin/Electron")},
  };
  DesktopAppActivation activation(std::make_unique<FakePlatform>(state));
  // Index 4 is pid 303, the first match in list order; 304 would do as well but comes later.
  EXPECT_EQ(activation.runningDesktop(), state.running[4]);
  // Cuts off both matches and keeps the four rejected entries, so nothing may be found.
  state.running.resize(4);
  EXPECT_EQ(activation.runningDesktop(), std::nullopt);
}

TEST(DesktopAppActivationTest, ReopenOpensTheRememberedSurfaceAndReturnsFalse) {
  struct Row {
    std::optional<DesktopSurface> reopenSurface;
    std::vector<DesktopLaunchConfiguration> launches;
  };
  // With no remembered surface a reopen only raises the running desktop; with settings it raises
  // it and also launches with that argument.
  for (const Row& row : {Row{std::nullopt, {}}, Row{DesktopSurface::settings, {launch(false, {"--vantle-surface=settings"})}}}) {
    SCOPED_TRACE(row.launches.size());
    FakeState state;
    state.running = {kDesktop};
    DesktopAppActivation activation(std::make_unique<FakePlatform>(state));
    activation.reopenSurface = row.reopenSurface;
    EXPECT_FALSE(activation.applicationShouldHandleReopen(true));
    EXPECT_EQ(state.activated, std::vector<int>{200});
    EXPECT_EQ(state.launches, row.launches);
  }
}

}  // namespace
}  // namespace stenor

namespace stenor {
namespace {

class LinuxDesktopApplicationPlatformTest : public support::TempHomeTest {
 protected:
  static std::string plistWithIdentifier(const std::string& identifier) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
  }
  // The program path is quoted because the bundle names used here can contain a space, as in
  // "Installed Desktop.app"; unquoted, the command would be split there.
  void writeEntry(const fs::path& program) {
    support::writeText(tempHome.root() / "data" / "applications" / "io.quorb.vantle.desktop.desktop",
                       "[Desktop Entry]\nType=Application\nName=Vantle\nExec=\"" + program.string() + "\" %U\n");
  }
};

TEST_F(LinuxDesktopApplicationPlatformTest, FindsTheRunningElectronOfTheDesktopBundle) {
  const fs::path app = tempHome.root() / "Vantle Desktop.app";
  support::writeText(app / "Contents" / "Info.plist",
                     "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>io.quorb.vantle.desktop</string></dict></plist>\n");
  fs::create_directories(app / "bin");
  // Copies of a real binary are used because the /proc link of a script points to its interpreter,
  // not to a file inside the bundle.
  fs::copy_file("/bin/sleep", app / "bin" / "helper");
  fs::copy_file("/bin/sleep", app / "bin" / "Electron");
  // The 30 seconds only bound how long the processes linger if the test stops early; normally they
  // are killed at the end.
  support::Child helper({(app / "bin" / "helper").string(), "30"});
  support::Child electron({(app / "bin" / "Electron").string(), "30"});

  // Another copy of this test may run a desktop bundle of its own at the same
  // time, so ours is looked for among the ones found, not taken as the first.
  const auto platform = makeLinuxDesktopApplicationPlatform();
  const auto running = platform->runningApplications(kDesktopBundleIdentifier);
  const auto ours = [&](pid_t pid) {
    return std::find_if(running.begin(), running.end(), [&](const auto& a) { return a.pid == pid; });
  };
  ASSERT_NE(ours(electron.pid()), running.end());
  // The helper has to be listed too: the platform reports every program of the bundle, and
  // narrowing down to "Electron" is left to runningDesktop.
  ASSERT_NE(ours(helper.pid()), running.end());
  ASSERT_TRUE(ours(electron.pid())->executable);
  EXPECT_EQ(ours(electron.pid())->executable->filename(), "Electron");
  // runningDesktop and applicationLocation take the first suitable process, so their results are
  // predictable only when no foreign desktop bundle is in the list.
  const bool onlyOurs = std::all_of(running.begin(), running.end(),
                                    [&](const auto& a) { return a.pid == electron.pid() || a.pid == helper.pid(); });
  if (onlyOurs) {
    DesktopAppActivation activation(makeLinuxDesktopApplicationPlatform());
    const auto desktop = activation.runningDesktop();
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->pid, electron.pid());
    EXPECT_EQ(platform->applicationLocation(kDesktopBundleIdentifier), app);
  }

  ::kill(helper.pid(), SIGKILL);
  ::kill(electron.pid(), SIGKILL);
  // Collects the killed children so that they do not remain as zombies.
  helper.wait();
  electron.wait();
}

// An installed desktop application that is not running is found through its
// desktop entry, and its bundle is what gets launched. (Through the
// installed lookup itself: a desktop bundle that another test on this
// machine runs would come first in applicationLocation.)
TEST_F(LinuxDesktopApplicationPlatformTest, AnInstalledDesktopIsFoundThroughItsEntryAndLaunched) {
  const fs::path app = tempHome.root() / "Installed Desktop.app";
  const fs::path launched = tempHome.root() / "launched";
  support::writeText(app / "Contents" / "Info.plist", plistWithIdentifier("io.quorb.vantle.desktop"));
  support::writeText(app / "bin" / "Electron", "#!/bin/sh\nprintf '%s' \"$*\" > " + launched.string() + "\n");
  // A newly written text file is not normally executable, and the launch would fail without this
  // bit.
  fs::permissions(app / "bin" / "Electron", fs::perms::owner_all);
  // The bundle already exists on disk here, which shows that the lookup depends on the desktop
  // entry and not on the bundle alone.
  EXPECT_EQ(installedApplicationLocation(kDesktopBundleIdentifier), std::nullopt) << "nothing installed yet";
  writeEntry(app / "bin" / "Electron");
  const auto location = installedApplicationLocation(kDesktopBundleIdentifier);
  // Compared in canonical form because the temporary directory may be reached through a symbolic
  // link.
  ASSERT_EQ(location, fs::canonical(app));

  // Starts with a text so that an empty value afterwards proves the completion ran. It is checked
  // right after the call, so the completion has to run before openApplication returns.
  std::optional<std::string> error = "not called";
  makeLinuxDesktopApplicationPlatform()->openApplication(*location, launch(true, {"--vantle-surface=settings"}),
                                                         [&](std::optional<std::string> e) { error = e; });
  EXPECT_EQ(error, std::nullopt);
  // The child runs on its own time, and the shell creates the file before printf fills it, so
  // waiting for existence alone could read an empty text.
  support::waitUntil([&] { return fs::exists(launched) && !support::readText(launched).empty(); });
  EXPECT_EQ(support::readText(launched), "--vantle-surface=settings");
}

// An entry that starts a program of another application's bundle is not the
// desktop application's.
TEST_F(LinuxDesktopApplicationPlatformTest, AnEntryIntoAnotherBundleIsNotTheDesktop) {
  const fs::path other = tempHome.root() / "Other.app";
  support::writeText(other / "Contents" / "Info.plist", plistWithIdentifier("org.example.other"));
  // The file name matches the desktop's program on purpose, leaving the bundle identifier as the
  // only reason to refuse it.
  support::writeText(other / "bin" / "Electron", "#!/bin/sh\n");
  writeEntry(other / "bin" / "Electron");
  EXPECT_EQ(installedApplicationLocation(kDesktopBundleIdentifier), std::nullopt);
}

TEST_F(LinuxDesktopApplicationPlatformTest, ReportsALaunchThatCannotStart) {
  std::optional<std::string> error;
  // The bundle was never created, so spawning fails with ENOENT and the completion receives that
  // errno's text. error starts empty, so the match also proves the completion ran.
  makeLinuxDesktopApplicationPlatform()->openApplication(tempHome.root() / "none.app", launch(true, {}),
                                                         [&](std::optional<std::string> e) { error = e; });
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace stenor
