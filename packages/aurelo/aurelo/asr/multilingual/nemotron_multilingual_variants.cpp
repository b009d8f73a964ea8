// Multilingual variants: the folder of a language group and chunk length,
// fetched from the model hub (compiled bundles only) when it is not complete,
// and the repair of a cached tokenizer with a stray "<blank>" entry.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

// What a variant folder cannot work without. A download cut off after one
// of them arrived leaves the others missing, and the next call resumes it.
constexpr const char* kRequiredFiles[] = {"metadata.json", "tokenizer.json", "encoder.mlmodelc"};

bool complete(const fs::path& variant) {
  std::error_code error;
  return std::all_of(std::begin(kRequiredFiles), std::end(kRequiredFiles),
                     [&](const char* name) { return fs::exists(variant / name, error); });
}

std::optional<int64_t> signedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.size() > 1 && text[0] == '-' && text[1] == '+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Manager::languageDirectory(std::string_view languageCode) {
  std::string lower(languageCode);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
    if (lower.rfind(prefix, 0) == 0) return "latin";
  return "multilingual";
}

bool Manager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
  try {
    const NemotronMultilingualStreamingConfig config(metadataPath);
    const foundation::JSONValue document = foundation::parseJSON(foundation::readFile(tokenizerPath));
    const auto* entries = document.asObject();
    if (entries == nullptr) return false;
    for (const auto& [key, value] : *entries)
      if (value.asString() == nullptr) return false;
    for (const auto& [key, value] : *entries) {
      if (*value.asString() != "<blank>") continue;
      const auto id = signedDecimal(key);
      if (id && *id != config.blankIdx) return true;
    }
  } catch (const std::exception&) {
    // Unreadable files are not damage: the loaders report them.
  }
  return false;
}

fs::path Manager::downloadVariant(const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& to,
                                  const ProgressHandler& progressHandler, const DownloadContext& context) {
  const AppLogger logger("NemotronMultilingualStreaming");
  const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
  const Repo repo(Repo::nemotronMultilingual);
  const fs::path repoFolder = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory()) / repo.folderName();
  const fs::path variant = repoFolder / subPath;
  const auto fetch = [&] {
    ModelHub::downloadSubdirectory(
        repo, subPath, repoFolder, progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; }, context);
  };
  const fs::path tokenizer = variant / "tokenizer.json";
  const fs::path corrupt = variant / "tokenizer.json.corrupt";

  if (!complete(variant)) {
    logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
    fetch();
    std::error_code ignored;
    if (fs::exists(tokenizer)) fs::remove(corrupt, ignored);  // a repair that was cut off
    return variant;
  }
  if (!tokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json")) {
    logger.info("Using cached multilingual variant at " + variant.string());
    return variant;
  }
  logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                 " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
  std::error_code error;
  fs::remove(corrupt, error);
  fs::rename(tokenizer, corrupt, error);
  if (error) throw foundation::PlatformError::fromErrno(error.value(), "move aside", tokenizer.string());
  try {
    fetch();
  } catch (const std::exception& failure) {
    // The damaged copy is better than none; without it the folder would
    // hold no tokenizer at all.
    fs::rename(corrupt, tokenizer, error);
    if (error) throw foundation::PlatformError::fromErrno(error.value(), "restore", tokenizer.string());
    logger.warning("Could not re-download tokenizer.json (" + describe(failure) + "); keeping the cached copy");
    return variant;
  }
  if (!fs::exists(tokenizer)) {  // the hub listed no tokenizer: keep the old one
    fs::rename(corrupt, tokenizer, error);
    if (error) throw foundation::PlatformError::fromErrno(error.value(), "restore", tokenizer.string());
    return variant;
  }
  fs::remove(corrupt, error);
  logger.info("Repaired tokenizer.json for " + subPath);
  return variant;
}

SharedNemotronMultilingualModels Manager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<coreml::MLModelConfiguration>& configuration, const ProgressHandler& progressHandler,
    const DownloadContext& context) {
  return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler, context), configuration);
}

}  // namespace aurelo
