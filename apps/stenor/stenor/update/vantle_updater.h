#pragma once
// The agent's updater: owns the software-update framework's updater (the
// "controller"), is its delegate, and turns every callback into a new
// UpdateStatus. Only the long-running agent calls start(); in every other
// process the status stays "unavailable".
//
// Main thread only: the framework calls the delegate there, each callback
// sets the status synchronously, and onChange runs before the callback
// returns. A status equal to the current one (dates included) changes
// nothing and does not call onChange.
//
// shared() is the process-wide updater over update::defaultFramework();
// tests build their own with a scripted framework.

#include <functional>
#include <memory>
#include <string>

#include "dispatch/clock.h"
#include "stenor/update/update_configuration.h"
#include "stenor/update/update_status.h"
#include "update/framework.h"

namespace stenor {

class VantleUpdater final : public update::UpdaterDelegate {
 public:
  // What the updater does outside itself; each defaults to the real thing.
  struct Environment {
    update::Framework* framework = &update::defaultFramework();
    dispatch::Clock* clock = &dispatch::systemClock();
    // Records why the agent is about to end (the hot-key health record).
    std::function<void(const std::string& reason, foundation::SystemTime now)> recordExit;
    // Asks the running desktop applications, other than this process, to quit.
    std::function<void()> terminateDesktopApplications;
  };

  struct CheckAnswer {
    std::string status;  // "prepared" or "blocked"
    std::string message;
    bool operator==(const CheckAnswer&) const = default;
  };

  VantleUpdater(UpdateConfiguration configuration, Environment environment);
  VantleUpdater(const VantleUpdater&) = delete;
  VantleUpdater& operator=(const VantleUpdater&) = delete;

  // The process's updater, created on first use with currentUpdateConfiguration().
  static VantleUpdater& shared();

  // Starts the framework's updater once, when updates are available here.
  void start();
  // Starts a background check, or says why none starts.
  CheckAnswer checkInBackground();

  // The framework's updater; nullptr until start() succeeded.
  update::Updater* controller() const { return controller_.get(); }
  // The framework updater's answer to whether a check can start now; false
  // without one. The menus' updater row is enabled by it.
  bool canCheckForUpdates() const;
  const UpdateConfiguration& configuration() const { return configuration_; }
  const UpdateStatus& status() const { return status_; }
  // Called after every change of status(); does nothing until set.
  std::function<void()> onChange = [] {};

  // update::UpdaterDelegate
  bool updaterMayPerformUpdateCheck() override;
  void didFindValidUpdate(const update::UpdateItem& item) override;
  void didNotFindUpdate() override;
  void userDidMakeChoice(update::UserUpdateChoice choice, update::UpdateStage stage) override;
  void didDownloadUpdate() override;
  void failedToDownloadUpdate(const update::UpdateError& error) override;
  void userDidCancelDownload() override;
  bool willInstallUpdateOnQuit() override;
  void willInstallUpdate(const update::UpdateItem& item) override;
  void didFinishUpdateCycle(const std::optional<update::UpdateError>& error) override;
  bool supportsGentleScheduledUpdateReminders() override { return true; }
  bool standardShouldHandleShowingScheduledUpdate() override { return false; }
  void willHandleShowingUpdate(const update::UpdateItem& item, update::UpdateStage stage) override;

 private:
  void setStatus(const std::function<void(UpdateStatus&)>& change);
  foundation::SystemTime now() const { return environment_.clock->wallNow(); }

  UpdateConfiguration configuration_;
  Environment environment_;
  std::unique_ptr<update::Updater> controller_;
  UpdateStatus status_;
};

}  // namespace stenor
