/*
 * Turns an installed model folder into launch settings for llama-server. The checks run in turn,
 * artifact path, folder contents, then server binary, and the first that fails ends the search
 * with nothing.
 */
#include "stenor/runtimes/llama_speech_spec.h"

#include "foundation/paths.h"
#include "stenor/runtimes/runtime_catalog.h"

#include <string>
#include <system_error>
#include <vector>

namespace stenor {

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> LlamaSpeechSpec::models(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> projectors, modelFiles;
  for (const auto& entry : it) {
    // The length test comes first because `size() - 5` would wrap around for a shorter name. The
    // ending is case-sensitive, so "model.GGUF" is passed over.
    const std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) continue;
    (name.rfind("mmproj", 0) == 0 ? projectors : modelFiles).push_back(name);
  }
  // Two candidates are refused rather than one being picked, so a model split over two ".gguf"
  // files yields nothing. Directory order therefore cannot change the result.
  if (projectors.size() != 1 || modelFiles.size() != 1) return std::nullopt;
  return std::make_pair(folder / modelFiles[0], folder / projectors[0]);
}

std::optional<LlamaSpeechSpec> LlamaSpeechSpec::resolve(const std::optional<std::string>& artifactPath,
                                                         const Environment& environment) {
  if (!artifactPath) return std::nullopt;
  const auto folder = RuntimeCatalog::verifiedArtifactPath(*artifactPath);
  if (!folder) return std::nullopt;
  const auto files = models(*folder);
  if (!files) return std::nullopt;
  const auto server = llamaServerBinary(environment, foundation::paths::executablePath());
  if (!server) return std::nullopt;
  return LlamaSpeechSpec{{.server = *server,
                          .model = files->first.string(),
                          .mmproj = files->second.string(),
                          .contextSize = 4096,
                          .cacheRAMMiB = std::nullopt}};
}

}  // namespace stenor
