/*
 * Turns a command word into a call on the runtime state the context points to, or into opening the
 * desktop application. Each word first resolves the speech and cleanup commands from the preset
 * and the environment, then reads the capture state, and the chosen branch acts on that reading.
 * Nothing is kept between calls here, so whether a word starts or stops a capture depends on the
 * runtime state alone.
 */
#include "stenor/service/service_command_handler.h"

#include "stenor/foundation/runtime_preset.h"
#include "stenor/runtimes/runtime_commands.h"
#include "stenor/service/agent_runtime_contract.h"
#include "stenor/service/store_results.h"

namespace stenor {
namespace {

const char* kMeetingTitle = "Stenor meeting";

// The speech and cleanup choice of one call.
struct ResolvedSelection {
  // Empty when no speech command resolves. The start operations are still called then, with no
  // template, so the refusal is left to the runtime state.
  std::optional<ResolvedASRCommand> speech;
  std::optional<ResolvedCleanupCommand> cleanup;
  std::optional<std::string> asrModelId, asrRuntimeId, asrFamily, asrArtifactPath;

  std::optional<std::string> speechTemplate() const {
    return speech ? std::optional(speech->commandTemplate) : std::nullopt;
  }
};

ResolvedSelection resolve(const ServiceCommandContext& context) {
  std::optional<RuntimeModelSelection> selection;
  // Without a preset the selection stays empty, yet both resolvers still run, because the
  // environment alone can supply a command.
  if (auto preset = loadRuntimePreset(context.statusDir)) selection = preset->selection;
  // Taken once, so the speech and cleanup commands are resolved from the same snapshot.
  const Environment environment = context.environment();
  ResolvedSelection out;
  out.speech = resolvedASRCommand(selection, context.runtimeBinaries, environment);
  out.cleanup = resolvedCleanupCommand(selection, context.runtimeBinaries, environment);
  // Needs out.speech filled in first, since the identity is drawn from the command as well as the
  // selection.
  const ResolvedASRIdentity identity = resolvedASRIdentity(out.speech, selection);
  out.asrModelId = identity.modelId;
  out.asrRuntimeId = identity.runtimeId;
  out.asrFamily = identity.family;
  if (out.speech) out.asrArtifactPath = out.speech->artifactPath;  // the command's own, never the selection's
  return out;
}

// Any session kind but "meeting" is stopped as a dictation, so callers check first that something
// is recording.
void stopRecording(AgentRuntimeState& runtime) {
  if (runtime.sessionKind == "meeting")
    runtime.stopMeeting();
  else
    runtime.stopDictation(std::nullopt);
}

bool isDictationWord(const std::string& word) {
  return word == "talk" || word == "dictate" || word == "refine" || word == "notes";
}

// Dereferences context.runtime for every word, even one that only opens the desktop application,
// so the context must hold a state.
void performCommand(const ServiceCommandContext& context, const std::string& word) {
  AgentRuntimeState& runtime = *context.runtime;
  const ResolvedSelection resolved = resolve(context);
  const bool recording = runtime.captureState() == "recording";
  if (word == "__stop") {
    if (recording) stopRecording(runtime);
  } else if (word == "__cancel") {
    runtime.cancelCapture();
  } else if (isDictationWord(word)) {
    // Returns before the start below, so one word never both stops and starts: "refine" during a
    // meeting ends the meeting, and a second "refine" is needed to dictate.
    if (recording) return stopRecording(runtime);
    const std::string mode = word == "dictate" ? "talk" : word;
    const bool cleaned = mode != "notes";  // notes are never cleaned
    runtime.startDictation({
        .commandTemplate = resolved.speechTemplate(),
        .asrModelId = resolved.asrModelId,
        .asrRuntimeId = resolved.asrRuntimeId,
        .asrFamily = resolved.asrFamily,
        .asrArtifactPath = resolved.asrArtifactPath,
        .cleanupCommandTemplate =
            cleaned && resolved.cleanup ? std::optional(resolved.cleanup->commandTemplate) : std::nullopt,
        .cleanupModelId = cleaned && resolved.cleanup ? resolved.cleanup->modelId : std::nullopt,
        .mode = mode,
        .storeDB = context.storeDB,
        .statusDir = context.statusDir,
    });
  } else if (word == "meeting" || word == "meet") {
    if (recording) return stopRecording(runtime);
    runtime.startMeeting({
        .commandTemplate = resolved.speechTemplate(),
        .asrModelId = resolved.asrModelId,
        .asrRuntimeId = resolved.asrRuntimeId,
        .asrFamily = resolved.asrFamily,
        .asrArtifactPath = resolved.asrArtifactPath,
        .title = kMeetingTitle,
        .storeDB = context.storeDB,
        .statusDir = context.statusDir,
    });
  } else if (word == "recover") {
    // The store's newest dictation when the state holds none (after a restart).
    AgentRuntimeContract contract(runtime);
    recoverLatestValue(context.storeDB, contract);
  } else {
    context.openDesktop(std::nullopt);
  }
}

}  // namespace

// The returned function owns the moved context and with it a share of the runtime state, which
// therefore lives at least as long as the function does.
PerformCommand makePerformCommand(ServiceCommandContext context) {
  return [context = std::move(context)](const std::string& word) { performCommand(context, word); };
}

}  // namespace stenor
