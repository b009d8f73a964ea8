/*
 * Answers contract requests by looking the method name up in kMethods and calling the member
 * function listed there. response() is the entry: it checks the protocol, finds the row, runs the
 * method and turns its Outcome into one ContractResponse. The methods read parameters, call the
 * runtime, the store helpers, the bar or the updater through context_, and return a value or an
 * error. Services set in context_.services replace the process-wide defaults. Two kinds of refusal
 * exist: a failure Outcome gives an error response, while a record with status "blocked" travels
 * inside a successful one.
 */
#include "stenor/service/contract_dispatcher.h"

#include <algorithm>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "stenor/bar/hud_placement.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/dictation/accessibility_permission_reset.h"
#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/tray_preset.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/resident_readiness.h"
#include "stenor/service/agent_state_documents.h"
#include "stenor/service/hud_appearance_methods.h"
#include "stenor/service/store_results.h"
#include "stenor/service/tray_preset_check.h"
#include "stenor/shell/app_icons.h"
#include "stenor/update/vantle_updater.h"

namespace stenor {
namespace {

// The client cannot change this cap, as history() ignores the request's parameters.
constexpr std::int64_t kHistoryLimit = 50;
constexpr std::int64_t kDefaultIconPixels = 64;

// The common reply for actions. The status word carries the outcome, so a client has to read it
// even when the response is ok: "blocked" means nothing was carried out as asked, while "saved"
// and "prepared" report success.
JSONObject record(const char* status, const std::string& message, JSONValue recordId) {
  return JSONObject{{"status", status}, {"message", message}, {"recordId", std::move(recordId)}};
}

// The switch has no default case, so compilers that check enum switches can point out a mode added
// later. The return after it only serves a value outside the listed modes.
std::string placementLabel(HUDPlacementMode mode) {
  switch (mode) {
    case HUDPlacementMode::bottomPill: return "Bottom pill";
    case HUDPlacementMode::notch: return "Notch";
    case HUDPlacementMode::free: return "Free";
  }
  return "Bottom pill";
}

}  // namespace

// Names are matched exactly, and the first match wins, so a second row with the same name would
// never be reached. Several names may share one function, such as "copyText" and "insertText", or
// the four HUD appearance methods. "subscribe" has no row because ContractConnections handles it
// before dispatching. Adding a method takes a row here and a member function with the common
// signature.
const ContractDispatcher::Row ContractDispatcher::kMethods[] = {
    {"getStatus", &ContractDispatcher::agentState},
    {"getNativeAgentStatus", &ContractDispatcher::agentState},
    {"configureDictationRuntime", &ContractDispatcher::configureDictationRuntime},
    {"getCaptureMeter", &ContractDispatcher::captureMeter},
    {"getCaptureSnapshot", &ContractDispatcher::captureSnapshot},
    {"listDisplays", &ContractDispatcher::displays},
    {"listAudioInputDevices", &ContractDispatcher::audioInputDevices},
    {"setAudioInputDevice", &ContractDispatcher::setAudioInputDevice},
    {"getFocusedContext", &ContractDispatcher::focusedContext},
    {"getTrayPreset", &ContractDispatcher::trayPreset},
    {"setDesktopClientState", &ContractDispatcher::setDesktopClientState},
    {"measureSpeechSpeed", &ContractDispatcher::measureSpeechSpeed},
    {"startDictation", &ContractDispatcher::startDictation},
    {"stopDictation", &ContractDispatcher::stopDictation},
    {"startMeeting", &ContractDispatcher::startMeeting},
    {"stopMeeting", &ContractDispatcher::stopMeeting},
    {"cancelCapture", &ContractDispatcher::cancelCapture},
    {"copyText", &ContractDispatcher::copyText},
    {"insertText", &ContractDispatcher::copyText},
    {"recoverLatest", &ContractDispatcher::recoverLatest},
    {"listHistory", &ContractDispatcher::history},
    {"listVocabulary", &ContractDispatcher::vocabulary},
    {"listModels", &ContractDispatcher::models},
    {"getMeetingReview", &ContractDispatcher::meetingReview},
    {"loadLatestMeetingReview", &ContractDispatcher::meetingReview},
    {"relabelMeetingSpeaker", &ContractDispatcher::relabelMeetingSpeaker},
    {"exportMeetingReview", &ContractDispatcher::exportMeetingReview},
    {"saveMeetingReview", &ContractDispatcher::saveMeetingReview},
    {"upsertVocabularyEntry", &ContractDispatcher::upsertVocabularyEntry},
    {"setVocabularyEntryEnabled", &ContractDispatcher::setVocabularyEntryEnabled},
    {"deleteVocabularyEntry", &ContractDispatcher::deleteVocabularyEntry},
    {"previewDelete", &ContractDispatcher::previewDelete},
    {"deleteSession", &ContractDispatcher::deleteSession},
    {"applyAudioRetention", &ContractDispatcher::applyAudioRetention},
    {"previewClearHistory", &ContractDispatcher::previewClearHistory},
    {"clearHistory", &ContractDispatcher::clearHistory},
    {"setModelPreset", &ContractDispatcher::setModelPreset},
    {"getLocalDataSummary", &ContractDispatcher::localDataSummary},
    {"resetAccessibilityPermission", &ContractDispatcher::resetAccessibilityPermission},
    {"requestPermissions", &ContractDispatcher::requestPermissions},
    {"readAppIcon", &ContractDispatcher::readAppIcon},
    {"readDictation", &ContractDispatcher::readDictation},
    {"configureDictation", &ContractDispatcher::configureDictation},
    {"configureTray", &ContractDispatcher::configureTray},
    {"setHUDPlacement", &ContractDispatcher::setHUDPlacement},
    {"setHUDOrientation", &ContractDispatcher::setHUDOrientation},
    {"readHUDAppearance", &ContractDispatcher::hudAppearance},
    {"configureHUDAppearance", &ContractDispatcher::hudAppearance},
    {"importHUDAsset", &ContractDispatcher::hudAppearance},
    {"removeHUDAsset", &ContractDispatcher::hudAppearance},
    {"getUpdateStatus", &ContractDispatcher::updateStatus},
    {"checkForUpdates", &ContractDispatcher::checkForUpdates},
    {"installUpdate", &ContractDispatcher::installUpdate},
    {"showCommandPalette", &ContractDispatcher::showCommandPalette},
};

ContractDispatcher::ContractDispatcher(ContractContext& context) : context_(context) {}

// Gives an answer for each path through it: a protocol rejection, an unknown name, a method's own
// failure, an exception from a method, or a result. The responses built here repeat request.id so
// that the client can match them to its request.
ContractResponse ContractDispatcher::response(const ContractRequest& request) {
  // Comes before the lookup, so a request that fails the protocol check is rejected the same way
  // whether or not its method exists.
  if (auto rejection = protocolRejection(request)) return *rejection;
  const Row* row = std::find_if(std::begin(kMethods), std::end(kMethods),
                                [&](const Row& r) { return request.method == r.name; });
  if (row == std::end(kMethods)) return ContractResponse::failure("unsupported method: " + request.method, request.id);
  Outcome outcome;
  try {
    outcome = (this->*row->method)(request);
  } catch (const std::exception& error) {
    // Methods report their own failures; anything else still gets an answer.
    outcome = Outcome::failure(failureDescription(error));
  }
  // The order decides which part of the Outcome counts. A whole response is returned untouched,
  // with whatever id its maker gave it; next comes an error, and only then a result.
  if (outcome.whole) return *outcome.whole;
  if (outcome.error) return ContractResponse::failure(*outcome.error, request.id);
  // A method that succeeds without a result sends an explicit null, while an empty list, such as a
  // history without a store, stays an empty list.
  return ContractResponse{.id = request.id, .ok = true, .result = outcome.result.value_or(JSONValue(nullptr))};
}

// ---- Shared helpers.

bool ContractDispatcher::busy() const {
  // Reads the state once, so both comparisons judge the same moment. This is wider than the test
  // in setAudioInputDevice(), which refuses only while recording.
  const std::string state = context_.runtime.captureState();
  return state == "recording" || state == "processing";
}

// With postToMain set, the work may run after the calling method has returned, so it must own
// copies of the data it uses and cannot report back in the response. Without it, the work runs
// here, before onMain() returns.
void ContractDispatcher::onMain(std::function<void()> work) {
  if (context_.services.postToMain) context_.services.postToMain(std::move(work));
  else work();
}

const Environment& ContractDispatcher::environment() {
  if (context_.services.environment) return *context_.services.environment;
  // Read from the process once, on first need, and then kept, so later changes to the process
  // environment are not seen by this dispatcher.
  if (!environment_) environment_ = processEnvironment();
  return *environment_;
}

const RuntimeBinaries& ContractDispatcher::binaries() {
  // Discovery runs on the first call only, and its result is kept in the context, not in the
  // dispatcher. It uses the store path and environment of that moment; a later change to either
  // has no effect while the stored result remains.
  if (!context_.runtimeBinaries) context_.runtimeBinaries = RuntimeBinaries::discover(context_.storeDB, environment());
  return *context_.runtimeBinaries;
}

AgentStatus ContractDispatcher::agentStatusNow() {
  // The hook replaces the whole status, so buildAgentStatus() does not run at all when one is set.
  return context_.services.agentStatus ? context_.services.agentStatus() : buildAgentStatus();
}

const AudioInputSource& ContractDispatcher::microphones() const {
  return context_.services.microphones ? *context_.services.microphones : systemAudioInputSource();
}

// This accessor and the four below follow one rule: use the instance from the services if there is
// one, otherwise the process-wide one. The choice is made at each call, and the returned reference
// is not owned by the dispatcher. Methods should go through these accessors, because calling
// shared() directly would bypass an instance supplied by the context.
AgentConnectionHub& ContractDispatcher::hub() const {
  return context_.services.hub ? *context_.services.hub : AgentConnectionHub::shared();
}
VantleUpdater& ContractDispatcher::updater() const {
  return context_.services.updater ? *context_.services.updater : VantleUpdater::shared();
}
AureloModelRepository& ContractDispatcher::repository() const {
  return context_.services.repository ? *context_.services.repository : AureloModelRepository::shared();
}
ResidentLlamaServer& ContractDispatcher::speechServer() const {
  return context_.services.speechServer ? *context_.services.speechServer : ResidentLlamaServer::speech();
}
// The cleanup server falls back to shared() and the speech server to speech(). Both have the same
// type, so the compiler would not notice if the two were swapped.
ResidentLlamaServer& ContractDispatcher::cleanupServer() const {
  return context_.services.cleanupServer ? *context_.services.cleanupServer : ResidentLlamaServer::shared();
}

// ---- Capture and state.

ContractDispatcher::Outcome ContractDispatcher::agentState(const ContractRequest&) {
  return Outcome::value(jsonValue(agentStatusNow(), context_.runtime, microphones()));
}

ContractDispatcher::Outcome ContractDispatcher::captureMeter(const ContractRequest&) {
  ContractRuntime& runtime = context_.runtime;
  // Comes first so that the values read below follow the refresh.
  runtime.refreshLivePartial();
  // Taken once for both fields below. Without a live capture the device id is null and the frame
  // count 0, while the state, the bands and the stage are still reported.
  const auto capture = runtime.liveCapture();
  return Outcome::value(JSONObject{
      {"state", runtime.captureState()},
      {"volumeBands", volumeBandsValue(runtime.volumeBands())},
      {"pipelineStage", runtime.pipelineStage()},
      {"audioInputDeviceId", capture ? orNull(capture->activeInputId) : JSONValue(nullptr)},
      {"capturedFrameCount", capture ? capture->capturedFrameCount : 0},
      {"lastError", orNull(runtime.lastError())},
  });
}

ContractDispatcher::Outcome ContractDispatcher::captureSnapshot(const ContractRequest&) {
  return Outcome::value(captureSnapshotValue(agentStatusNow(), &context_.runtime, microphones()));
}

ContractDispatcher::Outcome ContractDispatcher::displays(const ContractRequest&) {
  return Outcome::value(nativeDisplaysValue());
}

ContractDispatcher::Outcome ContractDispatcher::audioInputDevices(const ContractRequest&) {
  return Outcome::value(audioInputDeviceSnapshotValue(context_.statusDir, microphones()));
}

// Saves the preferred microphone and answers with a device snapshot read after the save, so the
// client sees the stored choice. A request without deviceId skips the availability check and saves
// an empty preference, which means no particular device. Only the "recording" state blocks the
// change; "processing" does not.
ContractDispatcher::Outcome ContractDispatcher::setAudioInputDevice(const ContractRequest& request) {
  if (context_.runtime.captureState() == "recording")
    return Outcome::failure("Stop the current recording before changing microphones.");
  std::optional<std::string> deviceId = stringParam(request.params, "deviceId");
  if (deviceId) {
    // Trimmed before both the comparison and the save: " mic-1\n" is looked up and stored as
    // "mic-1". The device list is read afresh, so a microphone unplugged since the client last
    // listed them is refused.
    deviceId = foundation::trimmingWhitespaceAndNewlines(*deviceId);
    const auto records = microphones().read().records;
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.id == *deviceId; }))
      return Outcome::failure("The selected microphone is no longer available.");
  }
  try {
    microphone::saveAudioInputPreference(deviceId, context_.statusDir);
  } catch (const std::exception& error) {
    // Caught here only to say what failed; response() would also turn the exception into an error,
    // but without this first part of the message.
    return Outcome::failure("Microphone selection could not be saved: " + failureDescription(error));
  }
  return Outcome::value(audioInputDeviceSnapshotValue(context_.statusDir, microphones()));
}

ContractDispatcher::Outcome ContractDispatcher::focusedContext(const ContractRequest&) {
  return Outcome::value(context_.services.focusedContext ? focusedContextValue(*context_.services.focusedContext)
                                                         : focusedContextValue());
}

ContractDispatcher::Outcome ContractDispatcher::trayPreset(const ContractRequest&) {
  // Loaded from the status directory at each call, the same place configureTray() writes to, so a
  // saved preset shows up without a restart and without a running bar.
  return Outcome::value(trayPresetValue(loadTrayPreset(context_.statusDir)));
}

ContractDispatcher::Outcome ContractDispatcher::setDesktopClientState(const ContractRequest& request) {
  const auto clientId = stringParam(request.params, "clientId");
  // The presence record is kept per client id, so an update without one could not be assigned to a
  // client.
  if (!clientId || clientId->empty()) return Outcome::failure("setDesktopClientState requires clientId");
  dispatch::Clock& clock = context_.services.clock ? *context_.services.clock : dispatch::systemClock();
  // The time comes from the agent's clock, not from the request, so the client's own idea of the
  // time plays no part. A clock in the services replaces the system clock.
  context_.desktopPresence.update(*clientId, boolParam(request.params, "visible"),
                                  boolParam(request.params, "focused"), clock.wallNow());
  return Outcome::value(record("saved", "Desktop interaction state updated.", *clientId));
}

ContractDispatcher::Outcome ContractDispatcher::stopDictation(const ContractRequest& request) {
  // latestText is optional and is handed on as an empty optional when absent; the runtime decides
  // what that means.
  return Outcome::value(context_.runtime.stopDictation(stringParam(request.params, "latestText")));
}

ContractDispatcher::Outcome ContractDispatcher::stopMeeting(const ContractRequest&) {
  return Outcome::value(context_.runtime.stopMeeting());
}

ContractDispatcher::Outcome ContractDispatcher::cancelCapture(const ContractRequest&) {
  return Outcome::value(context_.runtime.cancelCapture());
}

// Serves both "copyText" and "insertText" without looking at which name was used. "text" is
// preferred and "latestText" is read only if the first is absent. When both are absent, the
// runtime receives an empty optional and chooses the reply.
ContractDispatcher::Outcome ContractDispatcher::copyText(const ContractRequest& request) {
  std::optional<std::string> text = stringParam(request.params, "text");
  if (!text) text = stringParam(request.params, "latestText");
  // Both methods paste unless told "paste": false; any other value does not paste.
  const bool paste = !hasParam(request.params, "paste") || boolParam(request.params, "paste");
  return Outcome::value(context_.runtime.copyText(text, paste));
}

// ---- The store.

ContractDispatcher::Outcome ContractDispatcher::recoverLatest(const ContractRequest&) {
  // Like most methods in this section, this hands storeDB on even when it is unset, and leaves the
  // reply for that case to the helper. history() is the exception and checks for itself.
  return Outcome::value(recoverLatestValue(context_.storeDB, context_.runtime));
}

ContractDispatcher::Outcome ContractDispatcher::history(const ContractRequest&) {
  // No store is a normal state and reads as an empty history, whereas a store that exists but
  // cannot be read is an error.
  if (!context_.storeDB) return Outcome::value(JSONArray{});
  try {
    // Opened for this request and destroyed on return. Opening is inside the try so that a store
    // that cannot be opened gives the same message as a failed query.
    LocalStore store(*context_.storeDB);
    return Outcome::value(store.historyRows(kHistoryLimit));
  } catch (const std::exception& error) {
    return Outcome::failure("History could not be read: " + failureDescription(error));
  }
}

ContractDispatcher::Outcome ContractDispatcher::vocabulary(const ContractRequest&) {
  // The helper deals with the missing store and supplies the row limit; the lambda only picks the
  // query. models() uses the same helper with another query, so a change to the helper affects
  // both lists.
  return Outcome::value(
      vocabularyRowsValue(context_.storeDB, [](LocalStore& s, std::int64_t limit) { return s.vocabularyRows(limit); }));
}

ContractDispatcher::Outcome ContractDispatcher::models(const ContractRequest&) {
  return Outcome::value(
      vocabularyRowsValue(context_.storeDB, [](LocalStore& s, std::int64_t limit) { return s.modelRows(limit); }));
}

ContractDispatcher::Outcome ContractDispatcher::meetingReview(const ContractRequest& request) {
  // Both review methods end up here and the method name is not looked at, so only the presence of
  // sessionId can make a difference between them.
  return Outcome::value(meetingReviewValue(context_.storeDB, stringParam(request.params, "sessionId")));
}

ContractDispatcher::Outcome ContractDispatcher::relabelMeetingSpeaker(const ContractRequest& request) {
  const auto& p = request.params;
  // The three strings have the same type, so their order has to be checked by hand against the
  // helper's parameters.
  return Outcome::value(relabelMeetingSpeakerValue(context_.storeDB, stringParam(p, "sessionId"),
                                                   stringParam(p, "speakerId"), stringParam(p, "displayName")));
}

ContractDispatcher::Outcome ContractDispatcher::exportMeetingReview(const ContractRequest& request) {
  return Outcome::value(exportMeetingReviewValue(context_.storeDB, stringParam(request.params, "sessionId"),
                                                 stringParam(request.params, "format")));
}

ContractDispatcher::Outcome ContractDispatcher::saveMeetingReview(const ContractRequest& request) {
  const auto& p = request.params;
  // Arguments are matched by position, and neighbours share a type: swapping decisions with
  // actionItems, or modelId with runtimeId, would compile and store the text in the wrong place.
  return Outcome::value(saveMeetingReviewValue(
      context_.storeDB, stringParam(p, "sessionId"), stringParam(p, "summary"), stringArrayParam(p, "decisions"),
      stringArrayParam(p, "actionItems"), stringArrayParam(p, "openQuestions"), stringParam(p, "modelId"),
      stringParam(p, "runtimeId"), objectParam(p, "citations")));
}

ContractDispatcher::Outcome ContractDispatcher::upsertVocabularyEntry(const ContractRequest& request) {
  return Outcome::value(upsertVocabularyValue(context_.storeDB, stringParam(request.params, "phrase"),
                                              stringArrayParam(request.params, "aliases")));
}

ContractDispatcher::Outcome ContractDispatcher::setVocabularyEntryEnabled(const ContractRequest& request) {
  return Outcome::value(setVocabularyEnabledValue(context_.storeDB, stringParam(request.params, "entryId"),
                                                  boolParam(request.params, "enabled")));
}

ContractDispatcher::Outcome ContractDispatcher::deleteVocabularyEntry(const ContractRequest& request) {
  return Outcome::value(deleteVocabularyValue(context_.storeDB, stringParam(request.params, "entryId")));
}

ContractDispatcher::Outcome ContractDispatcher::previewDelete(const ContractRequest& request) {
  // Reads the session and the "hard" flag exactly as deleteSession() does, so a preview and a
  // deletion sent with the same parameters speak of the same session and kind of deletion. Keep
  // the two in step.
  return Outcome::value(
      previewDeleteValue(context_.storeDB, sessionIdParam(request.params), boolParam(request.params, "hard")));
}

ContractDispatcher::Outcome ContractDispatcher::deleteSession(const ContractRequest& request) {
  return Outcome::value(
      deleteSessionValue(context_.storeDB, sessionIdParam(request.params), boolParam(request.params, "hard")));
}

ContractDispatcher::Outcome ContractDispatcher::applyAudioRetention(const ContractRequest&) {
  return Outcome::value(applyAudioRetentionValue(context_.storeDB));
}

ContractDispatcher::Outcome ContractDispatcher::previewClearHistory(const ContractRequest& request) {
  // Takes the same single parameter as clearHistory(), so the preview matches the clearing that
  // follows when both carry the same "hard" value.
  return Outcome::value(previewClearHistoryValue(context_.storeDB, boolParam(request.params, "hard")));
}

ContractDispatcher::Outcome ContractDispatcher::clearHistory(const ContractRequest& request) {
  return Outcome::value(clearHistoryValue(context_.storeDB, boolParam(request.params, "hard")));
}

ContractDispatcher::Outcome ContractDispatcher::setModelPreset(const ContractRequest& request) {
  const auto& p = request.params;
  std::optional<std::string> modelId = stringParam(p, "modelId");
  // Accepts the underscore spelling as a fallback: {"model_id":"a"} gives "a", but when both
  // spellings are present "modelId" wins.
  if (!modelId) modelId = stringParam(p, "model_id");
  return Outcome::value(setModelPresetValue(context_.storeDB, stringParam(p, "task"), stringParam(p, "preset"),
                                            modelId, stringParam(p, "modelName"), stringParam(p, "runtimeId"),
                                            stringParam(p, "artifactPath")));
}

ContractDispatcher::Outcome ContractDispatcher::localDataSummary(const ContractRequest&) {
  return Outcome::value(localDataSummaryValue(context_.storeDB));
}

// ---- Permissions, icons, preferences.

ContractDispatcher::Outcome ContractDispatcher::resetAccessibilityPermission(const ContractRequest&) {
  // A hook in the services performs the entire reset and its reply is passed on unchanged, so
  // nothing below runs.
  if (context_.services.resetAccessibilityPermission) return Outcome::value(context_.services.resetAccessibilityPermission());
  auto installedApp = context_.services.installedApp;
  // Gives the reset a callable that reports no installed app, since calling an empty std::function
  // throws.
  if (!installedApp) installedApp = [] { return std::optional<std::filesystem::path>(); };
  return Outcome::value(systemAccessibilityPermissionReset(installedApp).perform().json());
}

ContractDispatcher::Outcome ContractDispatcher::requestPermissions(const ContractRequest&) {
  const auto [microphone, trusted] = context_.services.promptForPermissions ? context_.services.promptForPermissions()
                                                                            : promptForNativePermissions();
  // "saved" needs both permissions: an authorized microphone without accessibility trust still
  // gives "prepared". The two fields added below tell the client which one is outstanding.
  JSONObject result = record(microphone == "authorized" && trusted ? "saved" : "prepared",
                             "System permission prompts were requested. Grant Microphone and Accessibility access, "
                             "then retry capture.",
                             "native-permissions");
  result["microphonePermission"] = microphone;
  result["accessibilityTrusted"] = trusted;
  return Outcome::value(result);
}

ContractDispatcher::Outcome ContractDispatcher::readAppIcon(const ContractRequest& request) {
  const auto bundleId = stringParam(request.params, "bundleId");
  // The id is checked before the icon hook sees it, so the hook receives only ids that passed
  // isValidBundleId().
  if (!bundleId || !AppIcons::isValidBundleId(*bundleId)) return Outcome::failure("readAppIcon needs a bundle id.");
  // Stays at 64 when the request has no parameters, no "pixels", or a value that asInt() does not
  // accept; a bad size is therefore not an error.
  std::int64_t pixels = kDefaultIconPixels;
  if (request.params)
    if (auto it = request.params->find("pixels"); it != request.params->end() && it->second.asInt())
      pixels = *it->second.asInt();
  std::optional<std::string> png;
  if (context_.services.appIconPNG) png = context_.services.appIconPNG(*bundleId, pixels);
  // Base64, because a JSON string cannot carry raw image bytes. Null covers both a missing icon
  // hook and an icon that was not found, so the client can draw a placeholder in either case.
  return Outcome::value(JSONObject{{"png", png ? JSONValue(base64(*png)) : JSONValue(nullptr)}});
}

ContractDispatcher::Outcome ContractDispatcher::readDictation(const ContractRequest&) {
  auto preferences = DictationPreferences::loadPersisted(context_.statusDir);
  // Null tells the client that no saved preferences were loaded; defaults are not filled in here.
  return Outcome::value(JSONObject{{"preferences", preferences ? preferences->toJSON() : JSONValue(nullptr)}});
}

// Decodes the preferences, saves them, and then passes them to the model repository and the two
// resident servers. Decoding or saving problems come back as "blocked", and in that case none of
// the three is touched, so running parts do not get settings that were not stored.
ContractDispatcher::Outcome ContractDispatcher::configureDictation(const ContractRequest& request) {
  const char* const recordId = "dictation-preferences";
  if (!hasParam(request.params, "preferences")) return Outcome::value(record("blocked", "Missing dictation preferences", recordId));
  DictationPreferences preferences;
  try {
    // at() is reached only after hasParam() has confirmed the key, so params is known to be
    // present.
    preferences = DictationPreferences::fromJSON(request.params->at("preferences"));
    preferences.persist(context_.statusDir);
  } catch (const std::exception& error) {
    return Outcome::value(record("blocked", failureDescription(error), recordId));
  }
  // Each closure holds its own copy of the preferences, as it may run after this method has
  // returned. It also holds this, so the dispatcher must still exist when the main thread gets to
  // it. With posting in use, the "saved" reply confirms the stored file, not that the servers have
  // taken up the change.
  onMain([this, preferences] { repository().apply(preferences); });
  onMain([this, preferences] { cleanupServer().apply(residentPreferences(preferences)); });
  onMain([this, preferences] { speechServer().apply(residentPreferences(preferences)); });
  return Outcome::value(record("saved", "Dictation preferences saved.", recordId));
}

// ---- The bar.

ContractDispatcher::Outcome ContractDispatcher::configureTray(const ContractRequest& request) {
  const char* const recordId = "native-tray";
  try {
    // The preset is decoded in full before anything is written, so a malformed request leaves the
    // stored preset as it was.
    TrayPreset preset = decodeTrayPreset(request.params);
    persistTrayPreset(preset, context_.statusDir);
    // Without a running bar the preset is only stored, and the reply is still "saved";
    // trayPreset() will return it from then on.
    if (context_.trayController) {
      context_.trayController->setPreset(preset);
      context_.trayController->sync();
    }
  } catch (const std::exception& error) {
    return Outcome::value(record("blocked", "Native tray configuration failed: " + failureDescription(error), recordId));
  }
  return Outcome::value(record("saved", "Native floating tray configured.", recordId));
}

ContractDispatcher::Outcome ContractDispatcher::setHUDPlacement(const ContractRequest& request) {
  const char* const recordId = "hud-placement";
  const auto word = stringParam(request.params, "placement");
  const auto mode = word ? placementModeFromText(*word) : std::nullopt;
  // The word is checked before the bar, so an unknown or missing placement is reported as such
  // even when no bar is running.
  if (!mode) return Outcome::value(record("blocked", "Unknown bar placement.", recordId));
  // Unlike configureTray(), this changes the placement only through the controller, so without one
  // there is nothing to act on.
  if (!context_.trayController) return Outcome::value(record("blocked", "The dictation bar is not running.", recordId));
  context_.trayController->setPlacement(*mode);
  return Outcome::value(record("saved", "Bar placement set to " + placementLabel(*mode) + ".", recordId));
}

ContractDispatcher::Outcome ContractDispatcher::setHUDOrientation(const ContractRequest& request) {
  const char* const recordId = "hud-placement";
  const auto word = stringParam(request.params, "orientation");
  // An absent parameter differs from both words and is refused here too, which is what makes the
  // later uses of *word valid.
  if (word != "horizontal" && word != "vertical") return Outcome::value(record("blocked", "Unknown bar orientation.", recordId));
  if (!context_.trayController) return Outcome::value(record("blocked", "The dictation bar is not running.", recordId));
  // The notch form has a fixed direction, so even "horizontal" is refused there, although it would
  // change nothing.
  if (context_.trayController->placement().mode == HUDPlacementMode::notch)
    return Outcome::value(record("blocked", "The notch bar is always horizontal.", recordId));
  context_.trayController->setVertical(*word == "vertical");
  return Outcome::value(record("saved", "The bar is " + *word + ".", recordId));
}

ContractDispatcher::Outcome ContractDispatcher::hudAppearance(const ContractRequest& request) {
  // One arm of the choice is a temporary, so the result is a temporary as well; binding it to a
  // const reference keeps it alive until the method returns.
  const HUDAppearanceHandler& handler =
      context_.services.hudAppearance ? context_.services.hudAppearance : HUDAppearanceHandler(hudAppearanceResponse);
  // Fills only the third part, so response() sends the handler's reply as it stands. The handler
  // gets the full request because four method names lead here and it has to tell them apart. The
  // controller may be null.
  return {std::nullopt, std::nullopt, handler(request, context_.statusDir, context_.trayController)};
}

ContractDispatcher::Outcome ContractDispatcher::showCommandPalette(const ContractRequest&) {
  if (context_.trayController) {
    // The hook takes the place of the shared activation, so only one of the two opens the desktop
    // app.
    if (context_.services.openDesktop) context_.services.openDesktop();
    else DesktopAppActivation::shared().openDesktop(std::nullopt);
  }
  return Outcome::value(record("prepared", "Native tray mode switcher opened.", "native-tray-mode-switcher"));
}

// ---- Updates.

ContractDispatcher::Outcome ContractDispatcher::updateStatus(const ContractRequest&) {
  return Outcome::value(updater().status().jsonValue());
}

ContractDispatcher::Outcome ContractDispatcher::checkForUpdates(const ContractRequest&) {
  const VantleUpdater::CheckAnswer answer = updater().checkInBackground();
  return Outcome::value(JSONObject{{"status", answer.status}, {"message", answer.message}, {"recordId", "updates"}});
}

ContractDispatcher::Outcome ContractDispatcher::installUpdate(const ContractRequest&) {
  VantleUpdater& u = updater();
  // Both tests are needed: there may be no controller at all, and an existing one may be unable to
  // start a check at the moment.
  if (u.controller() && u.controller()->canCheckForUpdates()) {
    // The agent has no window to bring forward; the update framework shows its own.
    u.controller()->checkForUpdates();
    return Outcome::value(record("prepared", "Opening the update…", "updates"));
  }
  const UpdateStatus& status = u.status();
  std::string message = "Vantle is busy with an update. Try again in a moment.";
  // The busy text is the default for every other phase. When updates are unavailable, the status
  // message is preferred and the configuration's reason fills in if there is none, so the client
  // learns why instead of being told to try again.
  if (status.phase == UpdateStatus::Phase::unavailable) message = status.message.value_or(u.configuration().reason);
  return Outcome::value(record("blocked", message, "updates"));
}

}  // namespace stenor
