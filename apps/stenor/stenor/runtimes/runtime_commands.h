#pragma once
// Which commands a model choice runs. The user's own environment may replace
// the catalogue's speech command (VANTLE_STENOR_ASR_COMMAND, with the ids it
// reports in VANTLE_STENOR_ASR_MODEL_ID, _RUNTIME_ID, _FAMILY and _ARTIFACT)
// and its cleanup command (VANTLE_STENOR_CLEANUP_COMMAND, which must hold
// both "{input}" and "{output}", with VANTLE_STENOR_CLEANUP_MODEL_ID).
// Otherwise the runtime catalogue builds the command from the selection; a
// request can name models, never a command line. An unusable override is
// ignored silently and the catalogue is used.
//
// Pure functions of their arguments; safe from any thread.

#include <optional>

#include "stenor/foundation/default_locations.h"
#include "stenor/foundation/runtime_model_selection.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

std::optional<ResolvedASRCommand> environmentASRCommand(const Environment& environment);
std::optional<ResolvedCleanupCommand> environmentCleanupCommand(const Environment& environment);

// The override when there is one (the selection is then ignored, and none
// is needed), else the catalogue's command for the selection.
std::optional<ResolvedASRCommand> resolvedASRCommand(const std::optional<RuntimeModelSelection>& selection,
                                                     const RuntimeBinaries& binaries,
                                                     const Environment& environment = processEnvironment());
std::optional<ResolvedCleanupCommand> resolvedCleanupCommand(const std::optional<RuntimeModelSelection>& selection,
                                                             const RuntimeBinaries& binaries,
                                                             const Environment& environment = processEnvironment());

// The speech ids a run reports: each one the resolved command carries, else
// the selection's.
struct ResolvedASRIdentity {
  std::optional<std::string> modelId, runtimeId, family;
};
ResolvedASRIdentity resolvedASRIdentity(const std::optional<ResolvedASRCommand>& speech,
                                        const std::optional<RuntimeModelSelection>& selection);

}  // namespace stenor
