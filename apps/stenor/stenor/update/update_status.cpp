/*
 * Turns an UpdateStatus into its next value, its JSON form and its menu title, without touching
 * any shared state. checking() and finished() leave the status they are called on alone and return
 * a copy, so the caller decides whether to store it. offersUpdate() is the common rule: checking()
 * uses it to protect an offer and the menu row to choose its title.
 */
#include "stenor/update/update_status.h"

#include <array>
#include <utility>

#include "stenor/foundation/json_value.h"
#include "update/framework.h"

namespace stenor {

using Phase = UpdateStatus::Phase;

namespace {

// Serves both directions of the conversion. Raise the size together with the rows: a spare slot
// would hold an empty text, and phaseFromText("") would then find a phase.
constexpr std::array<std::pair<Phase, std::string_view>, 8> kPhaseTexts{{
    {Phase::unavailable, "unavailable"},
    {Phase::idle, "idle"},
    {Phase::checking, "checking"},
    {Phase::available, "available"},
    {Phase::downloading, "downloading"},
    {Phase::ready, "ready"},
    {Phase::installing, "installing"},
    {Phase::error, "error"},
}};

Phase availableOrIdle(const UpdateStatus& status) {
  return status.availableVersion ? Phase::available : Phase::idle;
}

}  // namespace

std::string_view phaseText(Phase phase) {
  for (const auto& [candidate, text] : kPhaseTexts)
    if (candidate == phase) return text;
  return {};
}

std::optional<Phase> phaseFromText(std::string_view text) {
  for (const auto& [phase, candidate] : kPhaseTexts)
    if (candidate == text) return phase;
  return std::nullopt;
}

// An error with a version still counts, so a failed download does not withdraw the offer.
bool UpdateStatus::offersUpdate() const {
  return availableVersion &&
         (phase == Phase::available || phase == Phase::ready || phase == Phase::error);
}

foundation::JSONValue UpdateStatus::jsonValue() const {
  return foundation::JSONObject{
      {"phase", std::string(phaseText(phase))},
      {"currentVersion", orNull(currentVersion)},
      {"currentBuild", orNull(currentBuild)},
      {"availableVersion", orNull(availableVersion)},
      {"availableBuild", orNull(availableBuild)},
      {"lastCheckedAt", lastCheckedAt ? foundation::JSONValue(foundation::iso8601(*lastCheckedAt))
                                      : foundation::JSONValue(nullptr)},
      {"message", orNull(message)},
      {"automaticChecks", automaticChecks},
  };
}

UpdateStatus UpdateStatus::checking() const {
  if (offersUpdate()) return *this;
  UpdateStatus next = *this;
  next.phase = Phase::checking;
  next.message.reset();
  return next;
}

UpdateStatus UpdateStatus::finished(std::optional<std::int64_t> errorCode,
                                    const std::optional<std::string>& message,
                                    foundation::SystemTime at) const {
  UpdateStatus next = *this;
  // Finding nothing is a completed check, so it is dated like a success. Only a checking phase
  // moves on; a ready update stays ready.
  if (!errorCode || *errorCode == update::kNoUpdateErrorCode) {
    if (phase == Phase::checking) next.phase = availableOrIdle(*this);
    next.lastCheckedAt = at;
  } else if (*errorCode == update::kInstallationCanceledErrorCode ||
             *errorCode == update::kInstallationPutOffErrorCode) {
    if (phase == Phase::downloading || phase == Phase::installing)
      next.phase = availableOrIdle(*this);
  } else {
    // The version and the date of the last check stay as they were.
    next.phase = Phase::error;
    next.message = message.value_or("Vantle couldn’t check for updates.");
  }
  return next;
}

UpdateMenuItem::UpdateMenuItem(const UpdateStatus& status, bool canCheck) : enabled(canCheck) {
  const bool updating = status.phase == Phase::downloading || status.phase == Phase::installing;
  // Without a version there is nothing to name, so even a downloading phase falls through to the
  // check title.
  if (status.availableVersion && updating)
    title = "Updating to " + *status.availableVersion + "…";
  else if (status.offersUpdate())
    title = "Update to " + *status.availableVersion + "…";
  else
    title = "Check for Updates…";
}

}  // namespace stenor
