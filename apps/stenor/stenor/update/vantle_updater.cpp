/*
 * Follows the framework's updater and keeps one UpdateStatus in step with it. start() obtains the
 * controller; until then, or when the configuration rules updates out, checks are answered as
 * blocked. checkInBackground() only sets a check going, and what it finds arrives later through
 * the callbacks below. They change the status through setStatus(), which calls onChange() only
 * when something really changed.
 */
#include "stenor/update/vantle_updater.h"

#include "stenor/dictation/hotkey_health.h"
#include "stenor/dictation/desktop_app_activation.h"

namespace stenor {

using Phase = UpdateStatus::Phase;

namespace {

// The phase for an update whose download may already be running: a
// download of the same build keeps going, anything else is on offer anew.
Phase phaseForOffer(const UpdateStatus& status, const std::string& build) {
  return status.phase == Phase::downloading && status.availableBuild == build ? Phase::downloading
                                                                              : Phase::available;
}

// Fills in only the actions the caller left empty, so given ones stay in force.
// willInstallUpdate() can then call both without testing them.
VantleUpdater::Environment completed(VantleUpdater::Environment environment) {
  if (!environment.recordExit)
    environment.recordExit = [](const std::string& reason, foundation::SystemTime now) {
      HotkeyHealthMonitor::shared().recordExit(reason, now);
    };
  if (!environment.terminateDesktopApplications)
    environment.terminateDesktopApplications = [] { terminateDesktopApplication(); };
  return environment;
}

}  // namespace

VantleUpdater::VantleUpdater(UpdateConfiguration configuration, Environment environment)
    : configuration_(std::move(configuration)), environment_(completed(std::move(environment))) {
  status_.currentVersion = configuration_.currentVersion;
  status_.currentBuild = configuration_.currentBuild;
  // The phase stays unavailable until start(), even when updates can run; the message says which
  // of the two cases it is.
  status_.message =
      configuration_.available ? "Updates run in Vantle’s menu bar agent." : configuration_.reason;
}

VantleUpdater& VantleUpdater::shared() {
  // Built on the first call and then kept, so the bundle's configuration is read once per process.
  static VantleUpdater updater(currentUpdateConfiguration(), Environment{});
  return updater;
}

void VantleUpdater::start() {
  // Further calls after a successful start do nothing.
  if (controller_ || !configuration_.available) return;
  controller_ = environment_.framework->startUpdater(*this);
  // Without a controller the status is left as it was, and start() can be called again.
  if (!controller_) return;
  setStatus([this](UpdateStatus& next) {
    // Replaces the whole status, which also drops the constructor's message.
    next = UpdateStatus{.phase = Phase::idle,
                        .currentVersion = configuration_.currentVersion,
                        .currentBuild = configuration_.currentBuild,
                        .lastCheckedAt = controller_->lastUpdateCheckDate(),
                        .automaticChecks = controller_->automaticallyChecksForUpdates()};
  });
}

// The order matters: an update already on offer is reported without a new check, and a running
// session is not joined by a second one. The answer returns before the check has a result.
VantleUpdater::CheckAnswer VantleUpdater::checkInBackground() {
  if (!controller_) return {"blocked", status_.message.value_or(configuration_.reason)};
  if (status_.offersUpdate())
    return {"prepared", "Vantle " + *status_.availableVersion + " is available."};
  if (controller_->sessionInProgress())
    return {"prepared", "Vantle is already checking for updates."};
  controller_->checkForUpdateInformation();
  return {"prepared", "Checking for updates…"};
}

bool VantleUpdater::canCheckForUpdates() const {
  return controller_ && controller_->canCheckForUpdates();
}

void VantleUpdater::setStatus(const std::function<void(UpdateStatus&)>& change) {
  UpdateStatus next = status_;
  change(next);
  // Comparing first keeps repeated callbacks from notifying anyone. The new value is stored before
  // onChange(), so whoever reads the status from there sees it.
  if (next == status_) return;
  status_ = std::move(next);
  onChange();
}

bool VantleUpdater::updaterMayPerformUpdateCheck() {
  // Has no effect while an update is on offer; the check itself is allowed either way.
  setStatus([](UpdateStatus& next) { next = next.checking(); });
  return true;
}

void VantleUpdater::didFindValidUpdate(const update::UpdateItem& item) {
  const auto at = now();
  setStatus([&](UpdateStatus& next) {
    // Must come before availableBuild is overwritten. With build 2104 downloading and 2105 found,
    // the phase becomes available; compared after the assignment, the builds would always match
    // and the phase would stay downloading.
    next.phase = phaseForOffer(next, item.version);
    next.availableVersion = item.displayVersion;
    next.availableBuild = item.version;
    next.lastCheckedAt = at;
    next.message.reset();
  });
}

void VantleUpdater::didNotFindUpdate() {
  const auto at = now();
  setStatus([&](UpdateStatus& next) {
    next.phase = Phase::idle;
    next.availableVersion.reset();
    next.availableBuild.reset();
    next.lastCheckedAt = at;
    next.message.reset();
  });
}

// Skipping withdraws the offer, version and build included. Dismissing keeps phase and version, so
// the menu goes on offering the update.
void VantleUpdater::userDidMakeChoice(update::UserUpdateChoice choice, update::UpdateStage stage) {
  setStatus([&](UpdateStatus& next) {
    switch (choice) {
      case update::UserUpdateChoice::install:
        next.phase =
            stage == update::UpdateStage::notDownloaded ? Phase::downloading : Phase::installing;
        break;
      case update::UserUpdateChoice::skip:
        next.phase = Phase::idle;
        next.availableVersion.reset();
        next.availableBuild.reset();
        break;
      case update::UserUpdateChoice::dismiss:
        break;
    }
    next.message.reset();
  });
}

void VantleUpdater::didDownloadUpdate() {
  setStatus([](UpdateStatus& next) {
    next.phase = Phase::ready;
    next.message.reset();
  });
}

void VantleUpdater::failedToDownloadUpdate(const update::UpdateError& error) {
  setStatus([&](UpdateStatus& next) {
    // The version is kept, so offersUpdate() still holds and the menu still names the update.
    next.phase = Phase::error;
    next.message = "The update couldn’t be downloaded: " + error.localizedDescription;
  });
}

void VantleUpdater::userDidCancelDownload() {
  setStatus([](UpdateStatus& next) {
    next.phase = Phase::available;
    next.message.reset();
  });
}

bool VantleUpdater::willInstallUpdateOnQuit() {
  setStatus([](UpdateStatus& next) {
    next.phase = Phase::ready;
    next.message.reset();
  });
  return false;
}

void VantleUpdater::willInstallUpdate(const update::UpdateItem& item) {
  // The exit reason must be on disk before the desktop applications start
  // to quit, so that the next agent knows why this one ended.
  environment_.recordExit("installing Vantle " + item.displayVersion, now());
  // Set before the applications are told to quit, so that onChange() has already run by then.
  setStatus([](UpdateStatus& next) { next.phase = Phase::installing; });
  environment_.terminateDesktopApplications();
}

void VantleUpdater::didFinishUpdateCycle(const std::optional<update::UpdateError>& error) {
  const auto at = now();
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  if (error) {
    // Codes have meaning only within their domain. A foreign error numbered 1001 would otherwise
    // pass for "no update found"; as -1 it reaches the failure branch of finished().
    code = error->domain == update::kFrameworkErrorDomain ? error->code : -1;
    message = error->localizedDescription;
  }
  setStatus([&](UpdateStatus& next) { next = next.finished(code, message, at); });
}

void VantleUpdater::willHandleShowingUpdate(const update::UpdateItem& item,
                                            update::UpdateStage stage) {
  const auto at = now();
  setStatus([&](UpdateStatus& next) {
    switch (stage) {
      case update::UpdateStage::notDownloaded:
        // Reads the old build, so it too has to run before the assignments below.
        next.phase = phaseForOffer(next, item.version);
        break;
      case update::UpdateStage::downloaded:
        next.phase = Phase::ready;
        break;
      case update::UpdateStage::installing:
        next.phase = Phase::installing;
        break;
    }
    next.availableVersion = item.displayVersion;
    next.availableBuild = item.version;
    // Showing an update is not a check: an existing date stays, and the present time only fills a
    // gap.
    if (!next.lastCheckedAt) next.lastCheckedAt = at;
    next.message.reset();
  });
}

}  // namespace stenor
