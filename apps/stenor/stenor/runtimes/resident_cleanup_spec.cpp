/*
 * Works through a chain of conditions and gives up with an empty result at the first that fails.
 * The environment switches come first, then the saved selection, the template, the model file and
 * finally the server, so the file checks run only for a selection that could be used.
 */
#include "stenor/runtimes/resident_cleanup_spec.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text_units.h"

namespace stenor {
namespace {

// Folders are excluded explicitly because a folder can pass the read-access check too.
bool isReadableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

std::optional<polisher::CleanupTemplate> templateOf(const RuntimeModelSelection& selection) {
  // An explicit template that is not recognized does not end the search: "Qwen3" with the family
  // "Gemma 4" falls through and yields gemma4.
  if (selection.cleanupTemplate)
    if (auto explicitTemplate = polisher::CleanupTemplate::fromRawValue(*selection.cleanupTemplate))
      return explicitTemplate;
  if (auto word = RuntimeCatalog::cleanupPromptTemplate(selection.cleanupFamily))
    return polisher::CleanupTemplate::fromRawValue(*word);
  return std::nullopt;
}

}  // namespace

std::optional<ResidentCleanupSpec> ResidentCleanupSpec::resolve(const std::optional<std::string>& cleanupModelId,
                                                                const std::optional<fs::path>& statusDir,
                                                                const Environment& environment,
                                                                const RuntimeSelectionLoader& loadSelection,
                                                                const fs::path& executable) {
  if (auto it = environment.find("VANTLE_STENOR_CLEANUP_COMMAND"); it != environment.end() && !it->second.empty())
    return std::nullopt;
  if (auto it = environment.find("VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP"); it != environment.end() && it->second == "1")
    return std::nullopt;
  if (!cleanupModelId) return std::nullopt;
  // Calling an empty std::function would throw, so a missing loader counts as no selection.
  const auto selection = loadSelection ? loadSelection(statusDir) : std::nullopt;
  if (!selection || selection->cleanupModelId != cleanupModelId) return std::nullopt;
  if (!selection->cleanupRuntimeId || foundation::lowercased(*selection->cleanupRuntimeId) != "llama.cpp")
    return std::nullopt;
  const auto chosenTemplate = templateOf(*selection);
  if (!chosenTemplate || !selection->cleanupArtifactPath) return std::nullopt;
  const auto model = RuntimeCatalog::verifiedArtifactPath(*selection->cleanupArtifactPath);
  if (!model || !isReadableFile(*model)) return std::nullopt;
  const auto server = llamaServerBinary(environment, executable);
  if (!server) return std::nullopt;
  return ResidentCleanupSpec{*server, *model, *chosenTemplate};
}

}  // namespace stenor
