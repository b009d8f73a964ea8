// The dispatcher's model-selection methods: which speech model dictation
// uses, the start methods that take a model from the request or the stored
// choice, and the speed test that runs in the background and reports as
// "speechSpeed" events.

#include <system_error>

#include "foundation/text_units.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/runtime_commands.h"
#include "stenor/service/contract_dispatcher.h"
#include "stenor/service/store_results.h"

namespace stenor {
namespace {

// Turns a request's model choice, or the stored one when the request names none, into a resolved
// command, and hands that to the runtime to apply or to start a capture. Choosing a model and
// starting a capture share effectiveSelection() and storeSelection(), so a choice saved by either
// is what later requests without one fall back to. The speed test takes its model from the request
// alone, leaves the stored choice as it is, and answers at once while a background job publishes
// its progress on the hub through postToMain.
bool isLlama(const std::optional<std::string>& runtimeId) {
  return runtimeId && foundation::lowercased(*runtimeId) == "llama.cpp";
}

// Measurements of a dispatcher that was given no jobs of its own; they end
// with the process.
BackgroundJobs& fallbackJobs() {
  static BackgroundJobs jobs;
  return jobs;
}

}  // namespace

// The request's choice is taken whole and never merged with the stored one. An empty result is no
// error: callers still pass it to resolvedASRCommand(), which is given the environment too.
std::optional<RuntimeModelSelection> ContractDispatcher::effectiveSelection(
    const std::optional<RuntimeModelSelection>& fromRequest) {
  if (fromRequest) return fromRequest;
  if (auto stored = loadRuntimePreset(context_.statusDir)) return stored->selection;
  return std::nullopt;
}

void ContractDispatcher::storeSelection(const RuntimeModelSelection& selection) {
  const NativeRuntimePreset preset{.schemaVersion = NativeRuntimePreset::kSchemaVersion, .selection = selection};
  // A choice without a speech model would be set aside as damaged when it
  // is next read; it is not written at all.
  if (!preset.isValid()) return;
  try {
    persistRuntimePreset(preset, context_.statusDir);
  } catch (const std::exception&) {
    // The choice still applies to this run; the reply does not mention the file.
  }
}

ContractDispatcher::Outcome ContractDispatcher::configureDictationRuntime(const ContractRequest& request) {
  // Refused before anything is touched, so the inventory, the stored choice and the runtime's
  // selection stay as they were.
  if (busy()) return Outcome::failure("Finish dictation before switching models.");
  // Tests that the list was sent, not what it holds. The answer is used twice: to reconcile the
  // store here, and below to decide whether a request that resolves to no command also drops the
  // stored choice.
  const bool listsInstalled = hasParam(request.params, "installedModelIds");
  if (listsInstalled && context_.storeDB) {
    try {
      LocalStore store(*context_.storeDB);
      store.reconcileManagedModels(stringArrayParam(request.params, "installedModelIds"));
    } catch (const std::exception&) {
      // The inventory catches up at the next reconcile; the choice goes ahead.
    }
  }
  const auto fromRequest = runtimeSelection(request.params);
  const auto command = resolvedASRCommand(effectiveSelection(fromRequest), binaries(), environment());
  if (command) {
    const auto keep = command->artifactPath;
    onMain([this, keep] { repository().invalidate(keep); });
    // The comparison ignores case, so "Llama.cpp" leaves the speech server running; a command
    // without a runtime id counts as another runtime and stops it.
    if (!isLlama(command->runtimeId)) onMain([this] { speechServer().stop(); });
    // Saved only once a command has resolved, so a choice that cannot run does not replace the
    // stored one. A command that came from the stored choice needs no rewrite.
    if (fromRequest) storeSelection(*fromRequest);
    context_.runtime.setSelectedAsrModel(command->modelId, command->runtimeId, command->family);
    return Outcome::value(JSONObject{{"status", "saved"}, {"message", "Model applied to desktop and hotkey dictation."}});
  }
  // No command resolved. Without an inventory in the request only the runtime's selection is
  // cleared, and the preset file stays.
  if (listsInstalled) {
    if (context_.statusDir) {
      // With the error code overload a file that is absent or cannot be removed does not throw,
      // and the rest of the clearing still happens.
      std::error_code ignored;
      std::filesystem::remove(*context_.statusDir / "runtime-preset.json", ignored);
    }
    onMain([this] { repository().invalidate(std::nullopt); });
    onMain([this] { speechServer().stop(); });
  }
  context_.runtime.setSelectedAsrModel(std::nullopt, std::nullopt, std::nullopt);
  return Outcome::value(
      JSONObject{{"status", "saved"}, {"message", "No speech model selected. Install one in Models before recording."}});
}

// Does not fail when no command resolves: the command template and artifact path are then left
// empty, and what the runtime answers to them becomes the reply.
CaptureStartArguments ContractDispatcher::startArguments(const ContractRequest& request, bool withCleanup) {
  const auto fromRequest = runtimeSelection(request.params);
  const auto selection = effectiveSelection(fromRequest);
  const auto asr = resolvedASRCommand(selection, binaries(), environment());
  // Unlike configureDictationRuntime(), this saves the choice whether or not it resolved to a
  // command.
  if (fromRequest) storeSelection(*fromRequest);
  const ResolvedASRIdentity identity = resolvedASRIdentity(asr, selection);
  CaptureStartArguments arguments{
      .commandTemplate = asr ? std::optional(asr->commandTemplate) : std::nullopt,
      .asrModelId = identity.modelId,
      .asrRuntimeId = identity.runtimeId,
      .asrFamily = identity.family,
      .asrArtifactPath = asr ? asr->artifactPath : std::nullopt,
      .storeDB = context_.storeDB,
      .statusDir = context_.statusDir,
  };
  // Meetings pass false here. Without a cleanup command both cleanup fields stay unset and the
  // capture is started all the same.
  if (withCleanup)
    if (auto cleanup = resolvedCleanupCommand(selection, binaries(), environment())) {
      arguments.cleanupCommandTemplate = cleanup->commandTemplate;
      arguments.cleanupModelId = cleanup->modelId;
    }
  return arguments;
}

ContractDispatcher::Outcome ContractDispatcher::startDictation(const ContractRequest& request) {
  const CaptureStartArguments arguments = startArguments(request, true);
  return Outcome::value(context_.runtime.startDictation(arguments, stringParam(request.params, "mode").value_or("talk")));
}

ContractDispatcher::Outcome ContractDispatcher::startMeeting(const ContractRequest& request) {
  const CaptureStartArguments arguments = startArguments(request, false);
  return Outcome::value(context_.runtime.startMeeting(arguments, stringParam(request.params, "title")));
}

ContractDispatcher::Outcome ContractDispatcher::measureSpeechSpeed(const ContractRequest& request) {
  if (busy()) return Outcome::failure("Finish dictation before testing a model's speed.");
  const char* const notReady = "That speech model isn't installed and ready on this computer.";
  // No fallback to the stored choice: a request that names no model is refused even when a preset
  // exists.
  const auto selection = runtimeSelection(request.params);
  if (!selection) return Outcome::failure(notReady);
  const auto command = resolvedASRCommand(selection, binaries(), environment());
  // An override that swaps in another model would time the wrong one.
  if (!command || command->modelId != selection->asrModelId) return Outcome::failure(notReady);

  // The same id goes into every event and into the reply's recordId, which lets a client match
  // events to its request.
  const std::string measurementId = stringParam(request.params, "measurementId").value_or(newSessionId());
  const std::string modelId = command->modelId.value_or("");
  const DictationPreferences preferences = DictationPreferences::load(context_.statusDir);
  // A copy, so the defaults filled in below do not reach the context. It holds pointers to the
  // repository and speech server, which must outlive the job.
  SpeechSpeedBenchmark::Services services = context_.services.speedTest;
  if (!services.repository) services.repository = &repository();
  if (!services.speechServer) services.speechServer = &speechServer();
  if (!services.environment) services.environment = environment();
  // Copies the repository pointer chosen above, so this has to come after that default is set.
  if (!services.recognizeParakeet)
    services.recognizeParakeet = [models = services.repository](const std::filesystem::path& audio,
                                                                const std::string& artifact,
                                                                const std::optional<std::string>& language) {
      return DictationPipeline::recognizeParakeet(audio, artifact, nullptr, language, {}, {.models = models}).text;
    };

  // Called on the job's side, so the hub is reached only through work posted to the main queue.
  // Without postToMain the events are dropped and the test still runs.
  auto publish = [post = context_.services.postToMain, hub = &hub(), measurementId, modelId](
                     std::string_view phase, JSONObject data) {
    // Written last, so these three keys replace any of the same name in the data.
    data["measurementId"] = measurementId;
    data["modelId"] = modelId;
    data["phase"] = std::string(phase);
    auto work = [hub, data = JSONValue(std::move(data))] { hub->publish("speechSpeed", data); };
    if (post) post(std::move(work));
  };
  BackgroundJobs& jobs = context_.services.jobs ? *context_.services.jobs : fallbackJobs();
  // Captures copies and not this, because the method returns without waiting for the measurement.
  jobs.run([publish, command = *command, preferences, statusDir = context_.statusDir, services](std::stop_token stop) {
    try {
      const auto outcome = SpeechSpeedBenchmark::run(
          command, preferences, statusDir,
          [&](SpeechSpeedBenchmark::Phase phase, const JSONObject& values) {
            publish(SpeechSpeedBenchmark::phaseWord(phase), values);
          },
          stop, services);
      publish("measured", JSONObject{{"seconds", outcome.seconds},
                                     {"runs", JSONArray(outcome.runs.begin(), outcome.runs.end())},
                                     {"clipSeconds", outcome.clipSeconds}});
    } catch (...) {
      // Every exception ends here as a "failed" event, so none leaves the job; a clip without
      // recognized speech gets its own message.
      const auto error = std::current_exception();
      publish("failed", JSONObject{{"message", DictationPipeline::isNoSpeech(error) ? "The test clip came back empty."
                                                                 : failureDescription(error)}});
    }
  });
  return Outcome::value(JSONObject{
      {"status", "prepared"}, {"message", "Testing speed on this computer."}, {"recordId", measurementId}});
}

}  // namespace stenor
