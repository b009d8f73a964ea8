/*
 * Settles which command runs by asking the environment first and the runtime catalogue second,
 * separately for speech and for cleanup. The two environment functions decide whether an override
 * is usable, and the two resolving functions fall through to the catalogue when it is not.
 * resolvedASRIdentity then takes the outcome and the same selection to work out the ids to report.
 */
#include "stenor/runtimes/runtime_commands.h"

#include "foundation/text_trimming.h"

namespace stenor {
namespace {

// Keeps unset apart from empty: a variable set to "" yields an empty string, not an absent value.
std::optional<std::string> variable(const Environment& environment, const char* name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<ResolvedASRCommand> environmentASRCommand(const Environment& environment) {
  auto command = variable(environment, "VANTLE_STENOR_ASR_COMMAND");
  // Trimming serves only this test; the command itself is passed on exactly as the user wrote it.
  if (!command || foundation::trimmingWhitespaceAndNewlines(*command).empty()) return std::nullopt;
  return ResolvedASRCommand{
      .commandTemplate = *command,
      .modelId = variable(environment, "VANTLE_STENOR_ASR_MODEL_ID"),
      .runtimeId = variable(environment, "VANTLE_STENOR_ASR_RUNTIME_ID"),
      .family = variable(environment, "VANTLE_STENOR_ASR_FAMILY"),
      .artifactPath = variable(environment, "VANTLE_STENOR_ASR_ARTIFACT"),
  };
}

std::optional<ResolvedCleanupCommand> environmentCleanupCommand(const Environment& environment) {
  auto command = variable(environment, "VANTLE_STENOR_CLEANUP_COMMAND");
  if (!command || command->find("{input}") == std::string::npos || command->find("{output}") == std::string::npos)
    return std::nullopt;
  // The artifact path and conversation template stay unset, since an override supplies neither.
  return ResolvedCleanupCommand{.commandTemplate = *command,
                                .modelId = variable(environment, "VANTLE_STENOR_CLEANUP_MODEL_ID")};
}

std::optional<ResolvedASRCommand> resolvedASRCommand(const std::optional<RuntimeModelSelection>& selection,
                                                     const RuntimeBinaries& binaries, const Environment& environment) {
  // Returning here means the catalogue is not consulted, so an override works even when no helper
  // was found.
  if (auto command = environmentASRCommand(environment)) return command;
  if (!selection) return std::nullopt;
  return RuntimeCatalog::asrCommand(*selection, binaries);
}

std::optional<ResolvedCleanupCommand> resolvedCleanupCommand(const std::optional<RuntimeModelSelection>& selection,
                                                             const RuntimeBinaries& binaries,
                                                             const Environment& environment) {
  if (auto command = environmentCleanupCommand(environment)) return command;
  if (!selection) return std::nullopt;
  return RuntimeCatalog::cleanupCommand(*selection, binaries);
}

ResolvedASRIdentity resolvedASRIdentity(const std::optional<ResolvedASRCommand>& speech,
                                        const std::optional<RuntimeModelSelection>& selection) {
  // Applies one rule to three fields through member pointers. Each id is chosen on its own: if the
  // command carries only the model id "sphinx", the runtime id and family still come from the
  // selection. An id that is present but empty counts as carried.
  const auto pick = [&](std::optional<std::string> ResolvedASRCommand::*fromCommand,
                        std::optional<std::string> RuntimeModelSelection::*fromSelection) {
    if (speech && (*speech).*fromCommand) return (*speech).*fromCommand;
    return selection ? (*selection).*fromSelection : std::nullopt;
  };
  return {.modelId = pick(&ResolvedASRCommand::modelId, &RuntimeModelSelection::asrModelId),
          .runtimeId = pick(&ResolvedASRCommand::runtimeId, &RuntimeModelSelection::asrRuntimeId),
          .family = pick(&ResolvedASRCommand::family, &RuntimeModelSelection::asrFamily)};
}

}  // namespace stenor
