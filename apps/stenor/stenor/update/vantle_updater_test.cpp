/*
 * Runs the updater against a scripted framework and a fake clock, calling the delegate methods
 * directly in the framework's place, and checks the status, the answers and the number of changes
 * that result. The fixture's make() joins an updater to both, and to hooks that log each outside
 * effect with the phase at that moment. ScriptedFramework and the updater it hands out share one
 * State, so a test can alter the answers after start() and read back the call counts. A usual test
 * calls make(), then start(), then a sequence of callbacks; those that skip start() check what
 * holds without a controller.
 */
#include "stenor/update/vantle_updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace stenor {
namespace {

using Phase = UpdateStatus::Phase;
using std::chrono::seconds;
using update::UpdateStage;
using update::UserUpdateChoice;

// A framework whose updater answers as the test sets it and records calls.
class ScriptedFramework final : public update::Framework {
 public:
  // The defaults describe a framework that starts, is idle and has never checked, so a test sets
  // just the fields that differ.
  struct State {
    bool start = true;
    bool canCheck = true;
    bool sessionInProgress = false;
    std::optional<foundation::SystemTime> lastCheck;
    bool automaticChecks = true;
    int backgroundChecks = 0;
    int starts = 0;
  };

  std::optional<std::string> version() const override { return "1.9"; }
  // The delegate is ignored: no callback comes from here, so the status moves only by what a test
  // calls itself. The count goes up before the outcome is decided, so a failed start is counted
  // too, and nullptr stands for that failure.
  std::unique_ptr<update::Updater> startUpdater(update::UpdaterDelegate&) override {
    ++state.starts;
    return state.start ? std::make_unique<ScriptedUpdater>(state) : nullptr;
  }

  // Public so that tests can script it. Updaters keep a reference to it, so the framework must
  // outlive them.
  State state;

 private:
  // Reads the shared state at each call instead of copying it, which is why setting canCheck or
  // sessionInProgress after start() takes effect at once.
  class ScriptedUpdater final : public update::Updater {
   public:
    explicit ScriptedUpdater(State& state) : state_(state) {}
    bool canCheckForUpdates() const override { return state_.canCheck; }
    bool sessionInProgress() const override { return state_.sessionInProgress; }
    std::optional<foundation::SystemTime> lastUpdateCheckDate() const override {
      return state_.lastCheck;
    }
    bool automaticallyChecksForUpdates() const override { return state_.automaticChecks; }
    // Counts the request and reports nothing back, so a background check leaves the phase where
    // the callbacks put it.
    void checkForUpdateInformation() override { ++state_.backgroundChecks; }
    // Not counted: a check begun this way would leave backgroundChecks at 0 and fail the test that
    // expects 1.
    void checkForUpdates() override {}

   private:
    State& state_;
  };
};

// The installed version, 2.0 build 2000, is older than both update items below, and is what the
// status must repeat as current.
const UpdateConfiguration kAvailable{.available = true,
                                     .reason = "Updates are signed and checked against https://u.",
                                     .bundlePath = "/A/Vantle.app",
                                     .feedURL = "https://u",
                                     .publicKeyConfigured = true,
                                     .currentVersion = "2.0",
                                     .currentBuild = "2000"};
// Leaves available, the version and the build at their defaults; the tests expect start() to do
// nothing with it.
const UpdateConfiguration kUnavailable{.reason = "Updates need the installed Vantle.app.",
                                       .bundlePath = "/opt/x"};

// The updater under test is a local of each test, so it is destroyed before the framework, clock
// and counters it points to. The counters are not reset by make(): a test that makes two updaters
// sees their sum.
class VantleUpdaterTest : public ::testing::Test {
 protected:
  std::unique_ptr<VantleUpdater> make(const UpdateConfiguration& configuration) {
    auto updater = std::make_unique<VantleUpdater>(
        configuration,
        VantleUpdater::Environment{.framework = &framework,
                                   .clock = &clock,
                                   .recordExit =
                                       [this](const std::string& reason, foundation::SystemTime) {
                                         // The phase is read while the hook runs, so the log shows
                                         // whether the status changed before or after the hook was
                                         // called.
                                         events.push_back("exit " + reason + " in " + phaseNow());
                                       },
                                   .terminateDesktopApplications =
                                       [this] { events.push_back("terminate in " + phaseNow()); }});
    // Set before the updater is handed out, since the hooks read the phase through it. It does not
    // own the updater and follows the latest make(), so phaseNow() must not be called once that
    // updater is gone.
    observed = updater.get();
    // Attached after construction, so changes counts from the first change after make() and leaves
    // out whatever the constructor sets.
    updater->onChange = [this] { ++changes; };
    return updater;
  }
  std::string phaseNow() const { return std::string(phaseText(observed->status().phase)); }

  ScriptedFramework framework;
  dispatch::FakeClock clock;
  std::vector<std::string> events;
  int changes = 0;
  VantleUpdater* observed = nullptr;
};

// Neither row calls start(). Even an available configuration stays blocked then, with the message
// about the agent, while an unavailable one gives its own reason. Comparing whole statuses also
// requires the remaining fields to keep their defaults.
TEST_F(VantleUpdaterTest, BeforeStartTheStatusIsUnavailableWithItsReason) {
  const struct {
    UpdateConfiguration configuration;
    std::string message;
  } rows[] = {{kAvailable, "Updates run in Vantle’s menu bar agent."},
              {kUnavailable, kUnavailable.reason}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto updater = make(row.configuration);
    EXPECT_EQ(updater->status(), (UpdateStatus{.currentVersion = row.configuration.currentVersion,
                                               .currentBuild = row.configuration.currentBuild,
                                               .message = row.message}));
    EXPECT_EQ(updater->controller(), nullptr);
    EXPECT_EQ(updater->checkInBackground(), (VantleUpdater::CheckAnswer{"blocked", row.message}));
  }
}

TEST_F(VantleUpdaterTest, StartRunsOnceAndOnlyWhereUpdatesAreAvailable) {
  auto unavailable = make(kUnavailable);
  unavailable->start();
  EXPECT_EQ(framework.state.starts, 0);
  EXPECT_EQ(unavailable->status().phase, Phase::unavailable);

  // Set before start() because the status takes its first check time from the framework: 60
  // seconds ago, not the present time.
  framework.state.lastCheck = clock.wallNow() - seconds(60);
  auto updater = make(kAvailable);
  updater->start();
  updater->start();
  // One start in all: none from the unavailable updater, one from the first call here and none
  // from the second.
  EXPECT_EQ(framework.state.starts, 1);
  EXPECT_NE(updater->controller(), nullptr);
  // Covers both updaters: the unavailable one changed nothing, and the second start() set nothing
  // new.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(updater->status(), (UpdateStatus{.phase = Phase::idle,
                                             .currentVersion = "2.0",
                                             .currentBuild = "2000",
                                             .lastCheckedAt = framework.state.lastCheck,
                                             .automaticChecks = true}));
}

TEST_F(VantleUpdaterTest, AFrameworkThatCannotStartLeavesTheUpdaterBlocked) {
  framework.state.start = false;
  auto updater = make(kAvailable);
  updater->start();
  EXPECT_EQ(updater->controller(), nullptr);
  EXPECT_FALSE(updater->canCheckForUpdates());
  // A failed start is silent: the status stays as it was, so onChange does not run.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(updater->checkInBackground().status, "blocked");
}

// One callback of the framework, with a name for the failing row.
struct Callback {
  const char* name;
  std::function<void(VantleUpdater&)> call;
};

// Both items carry version 2.1 and differ only in build, so the rows can tell whether an update is
// recognised by its build.
const update::UpdateItem kItem{"2.1", "2104"};
const update::UpdateItem kOtherBuild{"2.1", "2105"};

TEST_F(VantleUpdaterTest, CallbacksMoveThroughThePhases) {
  // The return value is checked inside the callback because the loop over the rows discards
  // results.
  const Callback mayCheck{"may check",
                          [](VantleUpdater& u) { EXPECT_TRUE(u.updaterMayPerformUpdateCheck()); }};
  const Callback found{"found", [](VantleUpdater& u) { u.didFindValidUpdate(kItem); }};
  const Callback foundOther{"found other build",
                            [](VantleUpdater& u) { u.didFindValidUpdate(kOtherBuild); }};
  const Callback notFound{"not found", [](VantleUpdater& u) { u.didNotFindUpdate(); }};
  const Callback install{"install", [](VantleUpdater& u) {
                           u.userDidMakeChoice(UserUpdateChoice::install,
                                               UpdateStage::notDownloaded);
                         }};
  // The same choice as install at a later stage: with the download already there the phase goes to
  // installing instead of downloading.
  const Callback installDownloaded{"install downloaded", [](VantleUpdater& u) {
                                     u.userDidMakeChoice(UserUpdateChoice::install,
                                                         UpdateStage::downloaded);
                                   }};
  const Callback skip{"skip", [](VantleUpdater& u) {
                        u.userDidMakeChoice(UserUpdateChoice::skip, UpdateStage::notDownloaded);
                      }};
  const Callback dismiss{"dismiss", [](VantleUpdater& u) {
                           u.userDidMakeChoice(UserUpdateChoice::dismiss, UpdateStage::downloaded);
                         }};
  const Callback downloaded{"downloaded", [](VantleUpdater& u) { u.didDownloadUpdate(); }};
  const Callback downloadFailed{
      "download failed", [](VantleUpdater& u) {
        u.failedToDownloadUpdate(
            {"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."});
      }};
  const Callback cancelled{"cancelled", [](VantleUpdater& u) { u.userDidCancelDownload(); }};
  const Callback onQuit{"on quit",
                        [](VantleUpdater& u) { EXPECT_FALSE(u.willInstallUpdateOnQuit()); }};
  const Callback cycleDone{"cycle done",
                           [](VantleUpdater& u) { u.didFinishUpdateCycle(std::nullopt); }};
  const Callback cycleFailed{"cycle failed", [](VantleUpdater& u) {
                               u.didFinishUpdateCycle(update::UpdateError{
                                   update::kFrameworkErrorDomain, 2001, "The feed is broken."});
                             }};
  const Callback cycleForeign{
      "cycle foreign", [](VantleUpdater& u) {
        // A foreign domain's 4007 is no cancellation.
        u.didFinishUpdateCycle(update::UpdateError{"NSPOSIXErrorDomain", 4007, "Other."});
      }};
  // Code 4008 in the framework's own domain is not shown as an error: the update goes back to
  // available, from downloading as well as from installing.
  const Callback cyclePutOff{
      "cycle put off", [](VantleUpdater& u) {
        u.didFinishUpdateCycle(update::UpdateError{update::kFrameworkErrorDomain, 4008, "Later."});
      }};
  const Callback show{"show", [](VantleUpdater& u) {
                        u.willHandleShowingUpdate(kItem, UpdateStage::notDownloaded);
                      }};
  const Callback showOther{"show other build", [](VantleUpdater& u) {
                             u.willHandleShowingUpdate(kOtherBuild, UpdateStage::notDownloaded);
                           }};
  const Callback showDownloaded{"show downloaded", [](VantleUpdater& u) {
                                  u.willHandleShowingUpdate(kItem, UpdateStage::downloaded);
                                }};
  const Callback showInstalling{"show installing", [](VantleUpdater& u) {
                                  u.willHandleShowingUpdate(kItem, UpdateStage::installing);
                                }};

  // Each row gives the state after its whole sequence, not the steps between. Example: found,
  // install, found stays in downloading, since build 2104 is the one being fetched, but found,
  // install, found other build returns to available because 2105 is a different update. Showing an
  // update follows the same rule.
  const struct {
    std::vector<Callback> calls;
    Phase phase;
    // The version survives failures, cancellation and putting off; skipping the update or finding
    // none clears it.
    std::optional<std::string> version;
    // Empty means no message at all. In found, download failed, dismiss the message goes but the
    // phase stays error, so the two are cleared separately. A check that begins after an error
    // with a known version keeps both.
    std::optional<std::string> message;
  } rows[] = {
      {{mayCheck}, Phase::checking, std::nullopt, std::nullopt},
      {{mayCheck, found}, Phase::available, "2.1", std::nullopt},
      {{mayCheck, found, cycleDone}, Phase::available, "2.1", std::nullopt},
      {{mayCheck, notFound, cycleDone}, Phase::idle, std::nullopt, std::nullopt},
      {{mayCheck, cycleFailed}, Phase::error, std::nullopt, "The feed is broken."},
      {{mayCheck, cycleForeign}, Phase::error, std::nullopt, "Other."},
      {{found, cycleFailed, mayCheck}, Phase::error, "2.1", "The feed is broken."},
      {{found, install}, Phase::downloading, "2.1", std::nullopt},
      {{found, install, found}, Phase::downloading, "2.1", std::nullopt},
      {{found, install, foundOther}, Phase::available, "2.1", std::nullopt},
      {{found, install, show}, Phase::downloading, "2.1", std::nullopt},
      {{found, install, showOther}, Phase::available, "2.1", std::nullopt},
      {{found, install, downloaded}, Phase::ready, "2.1", std::nullopt},
      {{found, install, downloadFailed},
       Phase::error,
       "2.1",
       "The update couldn’t be downloaded: The Internet connection appears to be offline."},
      {{found, install, cancelled}, Phase::available, "2.1", std::nullopt},
      {{found, install, cyclePutOff}, Phase::available, "2.1", std::nullopt},
      {{found, installDownloaded}, Phase::installing, "2.1", std::nullopt},
      {{found, installDownloaded, cyclePutOff}, Phase::available, "2.1", std::nullopt},
      {{found, skip}, Phase::idle, std::nullopt, std::nullopt},
      {{found, downloadFailed, dismiss}, Phase::error, "2.1", std::nullopt},
      {{found, onQuit}, Phase::ready, "2.1", std::nullopt},
      {{show}, Phase::available, "2.1", std::nullopt},
      {{showDownloaded}, Phase::ready, "2.1", std::nullopt},
      {{showInstalling}, Phase::installing, "2.1", std::nullopt},
  };
  for (const auto& row : rows) {
    std::string trace;
    for (const auto& call : row.calls) trace += std::string(call.name) + ", ";
    SCOPED_TRACE(trace);
    // A new updater for each row, started so that the sequence begins from idle and nothing
    // carries over from the row before.
    auto updater = make(kAvailable);
    updater->start();
    for (const auto& call : row.calls) call.call(*updater);
    EXPECT_EQ(updater->status().phase, row.phase);
    EXPECT_EQ(updater->status().availableVersion, row.version);
    EXPECT_EQ(updater->status().message, row.message);
  }
}

TEST_F(VantleUpdaterTest, CheckTimesFollowTheCallbacks) {
  auto updater = make(kAvailable);
  updater->start();
  // The framework reports no earlier check here, so the status has no check time until the first
  // callback supplies one.
  const auto first = clock.wallNow();
  updater->willHandleShowingUpdate(kItem, UpdateStage::notDownloaded);
  EXPECT_EQ(updater->status().lastCheckedAt, first);  // none before: now
  clock.advance(seconds(5));
  updater->willHandleShowingUpdate(kItem, UpdateStage::downloaded);
  EXPECT_EQ(updater->status().lastCheckedAt, first);  // kept
  // Finding an update is itself a check, so the time moves to first plus 5 seconds although one
  // was already set.
  updater->didFindValidUpdate(kItem);
  EXPECT_EQ(updater->status().lastCheckedAt, clock.wallNow());
  clock.advance(seconds(5));
  // A cycle that ends with an error still counts as a check: the time becomes first plus 10
  // seconds, and the build found before is kept.
  updater->didFinishUpdateCycle(update::UpdateError{update::kFrameworkErrorDomain, 1001, "none"});
  EXPECT_EQ(updater->status().lastCheckedAt, clock.wallNow());
  EXPECT_EQ(updater->status().availableBuild, "2104");
}

TEST_F(VantleUpdaterTest, OnChangeRunsOncePerRealChange) {
  auto updater = make(kAvailable);
  updater->start();
  ASSERT_EQ(changes, 1);
  // The first call moves the count from 1 to 2; the second yields an equal status and must not
  // notify.
  updater->didDownloadUpdate();
  updater->didDownloadUpdate();
  EXPECT_EQ(changes, 2);
  updater->userDidMakeChoice(UserUpdateChoice::dismiss, UpdateStage::downloaded);
  EXPECT_EQ(changes, 2);  // dismissing changes nothing here
  updater->didNotFindUpdate();
  EXPECT_EQ(changes, 3);
  updater->didNotFindUpdate();  // same time: equal status
  EXPECT_EQ(changes, 3);
  clock.advance(seconds(1));
  updater->didNotFindUpdate();  // a later check time is a change
  EXPECT_EQ(changes, 4);
}

TEST_F(VantleUpdaterTest, CheckInBackgroundAnswers) {
  auto updater = make(kAvailable);
  updater->start();
  EXPECT_TRUE(updater->canCheckForUpdates());
  // The menu's answer does not hold back checkInBackground(): with canCheck false the check below
  // still starts, and the count becomes 1.
  framework.state.canCheck = false;
  EXPECT_FALSE(updater->canCheckForUpdates());
  EXPECT_EQ(updater->checkInBackground(),
            (VantleUpdater::CheckAnswer{"prepared", "Checking for updates…"}));
  EXPECT_EQ(framework.state.backgroundChecks, 1);

  // A running session is answered as prepared without asking for a second check, so the count
  // stays at 1.
  framework.state.sessionInProgress = true;
  EXPECT_EQ(updater->checkInBackground(),
            (VantleUpdater::CheckAnswer{"prepared", "Vantle is already checking for updates."}));
  EXPECT_EQ(framework.state.backgroundChecks, 1);

  // An update is found and then the cycle fails, leaving the error phase with version 2.1 still
  // known.
  updater->didFindValidUpdate(kItem);
  updater->didFinishUpdateCycle(update::UpdateError{update::kFrameworkErrorDomain, 2001, "x"});
  ASSERT_EQ(updater->status().phase, Phase::error);
  // Cleared so that the next answer cannot come from the session case. A known update is then
  // announced even in the error phase, again without a new check.
  framework.state.sessionInProgress = false;
  EXPECT_EQ(updater->checkInBackground(),
            (VantleUpdater::CheckAnswer{"prepared", "Vantle 2.1 is available."}));
  EXPECT_EQ(framework.state.backgroundChecks, 1);
}

TEST_F(VantleUpdaterTest, InstallingRecordsTheExitThenThePhaseThenQuitsTheApplications) {
  auto updater = make(kAvailable);
  updater->start();
  updater->didFindValidUpdate(kItem);
  // Puts the updater in the error phase with a message, so that the phase before installing is
  // easy to tell apart in the log.
  updater->failedToDownloadUpdate({"NSURLErrorDomain", -1, "Lost."});
  updater->willInstallUpdate(kItem);
  // The order matters: the exit is recorded while the phase is still error, then the status
  // becomes installing, and only then are the applications asked to quit.
  EXPECT_EQ(events, (std::vector<std::string>{"exit installing Vantle 2.1 in error",
                                              "terminate in installing"}));
  EXPECT_EQ(updater->status().phase, Phase::installing);
  // Moving to installing changes the phase and leaves the earlier message in place.
  EXPECT_EQ(updater->status().message, "The update couldn’t be downloaded: Lost.");
}

// No start() here: both answers are fixed and need no controller.
TEST_F(VantleUpdaterTest, AnswersTheUserDriversQuestions) {
  auto updater = make(kAvailable);
  EXPECT_TRUE(updater->supportsGentleScheduledUpdateReminders());
  EXPECT_FALSE(updater->standardShouldHandleShowingScheduledUpdate());
}

}  // namespace
}  // namespace stenor
