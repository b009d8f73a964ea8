/*
 * Turns the runtime state, the stored preferences, the audio inputs and the history store into one
 * menu snapshot, and carries out the entry the user picks from it. model() settles on a single
 * state in the order recording, processing, error, idle, and derives the icon, the status text and
 * the capture action from it together. perform() goes the other way, turning a pick into a command
 * string, a saved preference, a call on the floating bar or a service call. The two share no
 * cached state, so the effect of a pick shows in the next snapshot.
 */
#include "stenor/shell/vantle_menu.h"

#include <algorithm>

#include "foundation/error.h"
#include "foundation/text_units.h"
#include "stenor/dictation/hotkey_health.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/store/local_store.h"

namespace stenor {

namespace {

// Seconds are padded to two digits and minutes never roll over into hours: 65 gives "1:05" and
// 3600 gives "60:00". The value must not be negative, which model() ensures by clamping it.
std::string elapsedText(long long seconds) {
  const std::string s = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (s.size() < 2 ? "0" + s : s);
}

// The system default comes first and has no id; it is checked when no device is preferred. With
// "b" preferred and only "a" and "c" connected, the rows are the unchecked default, a checked but
// disabled row for "b", then "a" and "c".
std::vector<VantleMenuModel::Microphone> microphoneRows(const AudioInputResolution& audio) {
  std::vector<VantleMenuModel::Microphone> rows;
  VantleMenuModel::Microphone system{std::nullopt, "System Default", !audio.preferredId, true};
  for (const auto& record : audio.records)
    if (audio.defaultId && record.id == *audio.defaultId) system.title = "System Default (" + record.name + ")";
  rows.push_back(system);
  // A preferred device missing from the records still gets a row, otherwise no row would be
  // checked and the stored choice would be invisible.
  if (audio.preferredId &&
      std::none_of(audio.records.begin(), audio.records.end(), [&](const auto& r) { return r.id == *audio.preferredId; }))
    rows.push_back({audio.preferredId, "Preferred microphone (disconnected)", true, false});
  for (const auto& record : audio.records)
    rows.push_back({record.id, record.name, audio.preferredId == record.id, true});
  return rows;
}

// Prefers the description of a foundation::Error and falls back to what() for other exceptions,
// such as those of the standard library.
std::string errorDescription(const std::exception& error) {
  if (const auto* e = dynamic_cast<const foundation::Error*>(&error)) return e->description();
  return error.what();
}

}  // namespace

const std::vector<std::pair<DictationPreferences::Cleanup, std::string>>& VantleMenuModel::cleanupChoices() {
  using C = DictationPreferences::Cleanup;
  static const std::vector<std::pair<C, std::string>> choices = {
      {C::autoMode, "Automatic"}, {C::off, "Off"}, {C::light, "Light"}, {C::balanced, "Balanced"}, {C::smart, "Smart"}};
  return choices;
}

// These words also become part of the icon names in the status item's controller, so changing one
// renames the icon as well.
std::string_view indicatorText(VantleMenuModel::Indicator indicator) {
  switch (indicator) {
    case VantleMenuModel::Indicator::idle: return "idle";
    case VantleMenuModel::Indicator::recording: return "recording";
    case VantleMenuModel::Indicator::processing: return "processing";
    case VantleMenuModel::Indicator::error: return "error";
  }
  return "idle";
}

VantleMenuSource::VantleMenuSource(VantleMenuRuntime& runtime, std::optional<fs::path> statusDir,
                                   std::optional<fs::path> storeDB, std::function<void(const std::string&)> performCommand,
                                   VantleMenuServices services)
    : runtime_(runtime),
      statusDir_(std::move(statusDir)),
      storeDB_(std::move(storeDB)),
      performCommand_(std::move(performCommand)),
      services_(std::move(services)) {}

// Without a resolver the result is a default resolution, from which the menu gets its "System
// Default" row.
AudioInputResolution VantleMenuSource::resolveAudio() const {
  return services_.resolveAudioInput ? services_.resolveAudioInput(statusDir_) : AudioInputResolution{};
}

VantleMenuModel VantleMenuSource::model(const std::optional<AudioInputResolution>& audio) const {
  VantleMenuModel model;
  model.shortcut = services_.shortcutLabel ? services_.shortcutLabel(statusDir_) : std::nullopt;
  // Stays 0 when nothing has started, and a start time later than now, as after the clock was set
  // back, also counts as 0.
  long long elapsed = 0;
  if (const auto started = runtime_.startedAt())
    elapsed = std::max(0LL, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       services_.now() - *started).count()));
  // A resolution handed in by the caller spares a look at the audio devices here.
  const AudioInputResolution resolution = audio ? *audio : resolveAudio();
  const DictationPreferences preferences = DictationPreferences::load(statusDir_);
  model.recent = recentDictations(storeDB_, 3);
  const auto latest = runtime_.latestText();
  // The same test as pasteLast in perform(), so the entry is offered only when a pick would have
  // text to paste.
  model.canPasteLast = latest && !latest->empty();
  if (hud != nullptr) {
    const HUDPlacementState placement = hud->placementState();
    model.placement = VantleMenuModel::Placement{
        placement.mode, {HUDPlacementMode::bottomPill, HUDPlacementMode::notch, HUDPlacementMode::free},
        placement.vertical};
  }
  const bool recording = runtime_.captureState() == "recording";
  const bool processing = runtime_.captureState() == "processing";
  std::optional<std::string> error = runtime_.lastError();
  // An error already recorded by the runtime wins over a missing microphone, and that wins over a
  // blocked shortcut. The microphone is left out while busy.
  if (!error && !recording && !processing) error = resolution.unavailableReason;
  if (!error && runtime_.hotkeyState() == "blocked")
    error = runtime_.hotkeyError().value_or("The dictation shortcut could not be registered.");
  using I = VantleMenuModel::Indicator;
  using A = VantleMenuModel::CaptureAction;
  if (recording) {
    model.indicator = I::recording;
    // A capture warning takes the place of the elapsed time: without one, 65 seconds reads
    // "Listening… 1:05".
    model.status = runtime_.captureWarning().value_or("Listening… " + elapsedText(elapsed));
    model.capture = A::finish;
  } else if (processing) {
    model.indicator = I::processing;
    model.status = runtime_.pipelineStage() == "cleaning" ? "Cleaning up…" : "Transcribing…";
    model.capture = A::cancel;
  } else if (error) {
    model.indicator = I::error;
    model.status = *error;
    // An error does not take away the start action, so the user can try again from the menu.
    model.capture = A::start;
  } else {
    model.indicator = I::idle;
    model.status = model.shortcut ? "Vantle is ready" : "Choose a shortcut to start dictating";
    model.capture = A::start;
  }
  model.microphones = microphoneRows(resolution);
  // Only recording locks the microphone choice; it stays open during processing.
  model.microphoneChangeAllowed = !recording;
  model.cleanup = preferences.cleanup;
  return model;
}

void VantleMenuSource::perform(const VantleMenuAction& action) {
  using K = VantleMenuAction::Kind;
  switch (action.kind()) {
    case K::capture:
      switch (action.captureAction()) {
        case VantleMenuModel::CaptureAction::start: performCommand_("talk"); break;
        case VantleMenuModel::CaptureAction::finish: performCommand_("__stop"); break;
        case VantleMenuModel::CaptureAction::cancel: performCommand_("__cancel"); break;
      }
      break;
    case K::selectMicrophone:
      // Checked again at the pick, because a recording may have begun after the menu was laid out.
      if (runtime_.captureState() == "recording") return;
      try {
        // An absent text is the pick of the system default row, so it is passed on as it is.
        if (services_.saveAudioInputPreference) services_.saveAudioInputPreference(action.text(), statusDir_);
      } catch (const std::exception& error) {
        runtime_.setLastError("Microphone selection could not be saved: " + errorDescription(error));
      }
      // Runs after a failed save too, so that the bar can take up the new error.
      if (hud != nullptr) hud->refreshFromRuntime();
      break;
    case K::setCleanup: {
      // Loaded afresh at the pick, so that only the cleanup choice changes and the other stored
      // preferences keep their latest values.
      DictationPreferences preferences = DictationPreferences::load(statusDir_);
      preferences.cleanup = action.cleanup();
      try {
        preferences.persist(statusDir_);
      } catch (const std::exception& error) {
        runtime_.setLastError("Cleanup could not be changed: " + errorDescription(error));
        // A failed save stops here: the memory policy and the listeners hear only of preferences
        // that were persisted.
        return;
      }
      services_.applyMemoryPolicy(preferences);
      onPreferencesChanged("dictationPreferences");
      if (hud != nullptr) hud->refreshFromRuntime();
      break;
    }
    case K::copyRecent: services_.copyToClipboard(action.text().value_or("")); break;
    case K::setPlacement:
      if (hud != nullptr) hud->setPlacement(action.mode());
      break;
    case K::setVertical:
      if (hud != nullptr) hud->setVertical(action.flag());
      break;
    case K::pasteLast:
      // Reads the text at the moment of the pick, which may be newer than the one the menu was
      // laid out from.
      if (const auto latest = runtime_.latestText(); latest && !latest->empty()) runtime_.pasteText(*latest);
      break;
    case K::openVantle: services_.openDesktop(false); break;
    case K::openSettings: services_.openDesktop(true); break;
    case K::checkForUpdates: services_.checkForUpdates(); break;
    case K::quit: quitVantle(); break;
  }
}

void VantleMenuSource::quitVantle() {
  // The exit is recorded first, while the agent is still running normally, and the desktop
  // application is ended before the agent's own loop.
  HotkeyHealthMonitor::shared().recordExit("quit from the menu", services_.now());
  services_.terminateDesktop();
  // Not exit(): the loop's shutdown removes the socket, releases the lock,
  // closes the clients and stops the resident servers it started.
  services_.quit();
}

// Filters the store's history down to active dictations with a readable summary, keeping the order
// in which the store returns them. A missing file or a failed read gives an empty list.
std::vector<VantleMenuModel::Recent> VantleMenuSource::recentDictations(const std::optional<fs::path>& storeDB,
                                                                        std::int64_t limit) {
  std::vector<VantleMenuModel::Recent> rows;
  std::error_code ignored;
  // The check comes before LocalStore is constructed, so a path without a file never reaches it.
  // An error while checking counts as no file.
  if (!storeDB || !fs::exists(*storeDB, ignored)) return rows;
  JSONArray history;
  try {
    // The filters below work on these 25 rows only, so fewer than `limit` dictations may come back
    // even if older ones exist.
    history = LocalStore(*storeDB).historyRows(25);
  } catch (const foundation::Error&) {
    return rows;  // an unreadable store shows an empty Recent section
  }
  for (const JSONValue& row : history) {
    const JSONValue* kind = row.member("kind");
    const JSONValue* lifecycle = row.member("lifecycle");
    const JSONValue* id = row.member("id");
    const JSONValue* summary = row.member("summary");
    // Each member is tested for presence and for being a string before it is read; a row failing
    // either test is skipped, and the rest still show.
    if (!kind || !kind->asString() || *kind->asString() != "Dictation") continue;
    if (!lifecycle || !lifecycle->asString() || *lifecycle->asString() != "active") continue;
    if (!id || !id->asString() || !summary || !summary->asString()) continue;
    const std::string trimmed = foundation::trimWhitespaceAndNewlines(*summary->asString());
    // A summary of nothing but whitespace is dropped before it can use up one of the `limit`
    // places.
    if (trimmed.empty()) continue;
    rows.push_back({*id->asString(), trimmed});
    // Counts accepted rows, not rows examined: with a limit of 3 the loop ends right after the
    // third push.
    if (static_cast<std::int64_t>(rows.size()) == limit) break;
  }
  return rows;
}

}  // namespace stenor
