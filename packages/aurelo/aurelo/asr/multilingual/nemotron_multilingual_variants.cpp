// Multilingual variants: the folder of a language group and chunk length,
// fetched from the model hub (compiled bundles only) when it is not complete,
// and the repair of a cached tokenizer with a stray "<blank>" entry.
#include <algorithm>
#include <cctype>

#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

// A variant folder is fetched whole, so it is complete when what the
// recogniser cannot work without is there (metadata, tokenizer, encoder and
// one decoding path) and nothing in it is left half-received: no compiled
// model lacking a file and no transfer cut off, the decoders' included.
bool complete(const fs::path& variant) {
  const auto has = [&](const NameSet& names) { return ModelFolderCompleteness::isComplete(variant, names); };
  const bool decodePath = has({"decoder_joint_argmax.mlmodelc"}) || has({"decoder_joint_noencproj.mlmodelc"}) ||
                          has({"decoder_joint.mlmodelc"}) || has({"decoder.mlmodelc", "joint.mlmodelc"});
  return has({"metadata.json", "tokenizer.json", "encoder.mlmodelc"}) && decodePath &&
         ModelFolderCompleteness::isEntryComplete(variant);
}

// Runs `fetch` while a damaged tokenizer may wait at `corrupt`. Once a
// tokenizer is in place the set-aside copy is deleted; otherwise it is put
// back, since it may still be usable and without it the variant would have
// none. Returns the fetch's failure (null after a good fetch); a copy that
// cannot be put back throws the file system's error.
std::exception_ptr fetchKeepingSetAside(const std::function<void()>& fetch, const fs::path& tokenizer,
                                        const fs::path& corrupt) {
  std::exception_ptr failure;
  try {
    fetch();
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code error;
  if (fs::exists(tokenizer, error)) {
    fs::remove(corrupt, error);  // a left-over copy; the next repair removes it otherwise
  } else if (fs::exists(corrupt, error)) {
    fs::rename(corrupt, tokenizer, error);
    if (error) throw foundation::PlatformError::fromErrno(error.value(), "restore", tokenizer.string());
  }
  return failure;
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
    const foundation::JSONValue document = foundation::parseJSON(foundation::readRegularFile(tokenizerPath));
    const auto* entries = document.asObject();
    if (entries == nullptr) return false;
    for (const auto& [key, value] : *entries)
      if (value.asString() == nullptr) return false;
    for (const auto& [key, value] : *entries) {
      if (*value.asString() != "<blank>") continue;
      const auto id = Tokenizer::decimalId(key);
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
    const std::exception_ptr failure = fetchKeepingSetAside(fetch, tokenizer, corrupt);
    // A repair cut off after the damaged tokenizer was set aside may have
    // been all that was missing: with the copy back the variant still works.
    if (failure && !complete(variant)) std::rethrow_exception(failure);
    if (failure) logger.warning("Could not re-download tokenizer.json (" + describe(failure) + "); keeping the cached copy");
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
  if (const std::exception_ptr failure = fetchKeepingSetAside(fetch, tokenizer, corrupt)) {
    logger.warning("Could not re-download tokenizer.json (" + describe(failure) + "); keeping the cached copy");
    return variant;
  }
  // A hub that lists no tokenizer leaves the damaged copy in place.
  if (!tokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json"))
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
