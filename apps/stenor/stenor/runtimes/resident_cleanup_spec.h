#pragma once
// ResidentCleanupSpec: whether cleanup can run on the resident llama-server,
// and with which executable, model file and conversation template.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/paths.h"
#include "polisher_core/cleanup_template.h"
#include "stenor/foundation/runtime_model_selection.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

// The selection of the saved runtime preset of a status folder, or nothing
// when the preset is missing or unreadable (never throws).
using RuntimeSelectionLoader =
    std::function<std::optional<RuntimeModelSelection>(const std::optional<fs::path>& statusDir)>;

struct ResidentCleanupSpec {
  fs::path server;
  std::string model;
  polisher::CleanupTemplate conversationTemplate = polisher::CleanupTemplate::qwen3;

  friend bool operator==(const ResidentCleanupSpec&, const ResidentCleanupSpec&) = default;

  // Nothing when VANTLE_STENOR_CLEANUP_COMMAND is set non-empty or
  // VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP is "1", when no id is given, when
  // the preset's selection names another model, a runtime other than
  // llama.cpp, no usable template or an unreadable model file, or when no
  // llama-server is found from `executable` (the running agent). Never throws.
  static std::optional<ResidentCleanupSpec> resolve(const std::optional<std::string>& cleanupModelId,
                                                    const std::optional<fs::path>& statusDir,
                                                    const Environment& environment,
                                                    const RuntimeSelectionLoader& loadSelection,
                                                    const fs::path& executable = foundation::paths::executablePath());
};

}  // namespace stenor
