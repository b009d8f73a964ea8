#pragma once
// The agent's own model of where an update stands, and the updater's menu
// row. Plain values; the two steps are pure.
//
// Phases and what moves between them:
//
//   unavailable  before start(), or for good when updates cannot run here
//   idle         started; no update on offer
//   checking     a check is running           -> available | idle | error
//   available    an update is on offer        -> downloading (accepted)
//   downloading  the accepted update downloads -> ready | error | available
//   ready        downloaded, installs on quit -> installing
//   installing   being installed; cancelling or putting it off goes back to
//                available (with a version on offer) or idle
//   error        the last check or download failed; stays until the next
//                check or callback

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace stenor {

struct UpdateStatus {
  enum class Phase {
    unavailable,
    idle,
    checking,
    available,
    downloading,
    ready,
    installing,
    error
  };

  Phase phase = Phase::unavailable;
  std::optional<std::string> currentVersion;
  std::optional<std::string> currentBuild;
  std::optional<std::string> availableVersion;
  std::optional<std::string> availableBuild;
  std::optional<foundation::SystemTime> lastCheckedAt;
  std::optional<std::string> message;
  bool automaticChecks = false;

  bool operator==(const UpdateStatus&) const = default;

  // An update is on offer: a version and the phase available, ready or error.
  bool offersUpdate() const;

  // All eight keys; absent values as null, the date in whole UTC seconds.
  foundation::JSONValue jsonValue() const;

  // This status when it offers an update; else a copy checking, no message.
  UpdateStatus checking() const;

  // The status after an update cycle ended with `errorCode` (none for
  // success) and the framework's `message`, at `at`.
  UpdateStatus finished(std::optional<std::int64_t> errorCode,
                        const std::optional<std::string>& message, foundation::SystemTime at) const;
};

std::string_view phaseText(UpdateStatus::Phase phase);
// None for a text that names no phase.
std::optional<UpdateStatus::Phase> phaseFromText(std::string_view text);

struct UpdateMenuItem {
  std::string title;
  bool enabled = false;

  // `canCheck`: whether the framework updater can start a check now.
  UpdateMenuItem(const UpdateStatus& status, bool canCheck);
  bool operator==(const UpdateMenuItem&) const = default;
};

}  // namespace stenor
