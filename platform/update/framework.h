#pragma once
// The software-update framework as the agent sees it: an updater that checks
// a signed feed, the callbacks it makes by role, and the factory that starts
// it. The agent only asks and listens; it never downloads or installs on its
// own, and every update an updater offers must have been checked against the
// bundle's EdDSA key by that updater.
//
// This build carries no framework: defaultFramework() has no version and
// starts no updater, so the agent reports updates as unavailable. Tests and
// a future real updater supply their own Framework.
//
// All calls, both ways, happen on the agent's main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/time_stamp.h"

namespace update {

// The error domain of the framework's own errors, and the codes the agent
// reads from it.
inline constexpr const char* kFrameworkErrorDomain = "VantleUpdateErrorDomain";
inline constexpr std::int64_t kNoUpdateErrorCode = 1001;
inline constexpr std::int64_t kInstallationCanceledErrorCode = 4007;
inline constexpr std::int64_t kInstallationPutOffErrorCode = 4008;

struct UpdateItem {
  std::string displayVersion;  // for people ("2.1")
  std::string version;         // the build ("2104")
};

enum class UpdateStage { notDownloaded, downloaded, installing };

enum class UserUpdateChoice { install, dismiss, skip };

struct UpdateError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

// What the updater tells its delegate (the updater delegate and the user
// driver delegate together). Called on the main thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual bool updaterMayPerformUpdateCheck() = 0;
  virtual void didFindValidUpdate(const UpdateItem& item) = 0;
  virtual void didNotFindUpdate() = 0;
  virtual void userDidMakeChoice(UserUpdateChoice choice, UpdateStage stage) = 0;
  virtual void didDownloadUpdate() = 0;
  virtual void failedToDownloadUpdate(const UpdateError& error) = 0;
  virtual void userDidCancelDownload() = 0;
  // Returns whether the delegate calls the immediate-install handler itself.
  virtual bool willInstallUpdateOnQuit() = 0;
  virtual void willInstallUpdate(const UpdateItem& item) = 0;
  virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
  virtual bool supportsGentleScheduledUpdateReminders() = 0;
  virtual bool standardShouldHandleShowingScheduledUpdate() = 0;
  virtual void willHandleShowingUpdate(const UpdateItem& item, UpdateStage stage) = 0;
};

// The framework's updater, owned by its standard controller.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool canCheckForUpdates() const = 0;
  virtual bool sessionInProgress() const = 0;
  virtual std::optional<foundation::SystemTime> lastUpdateCheckDate() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  // A background check for update information: shows no window.
  virtual void checkForUpdateInformation() = 0;
  // A user-initiated check with the framework's own update window.
  virtual void checkForUpdates() = 0;
};

class Framework {
 public:
  virtual ~Framework() = default;
  // The short version string of the framework's own bundle.
  virtual std::optional<std::string> version() const = 0;
  // Creates the standard updater controller with its updater started and
  // `delegate` (which must outlive it) as its delegate; nullptr when the
  // framework cannot start one.
  virtual std::unique_ptr<Updater> startUpdater(UpdaterDelegate& delegate) = 0;
};

// The process-wide framework of this build (no updater, no version).
Framework& defaultFramework();

}  // namespace update
