/*
 * Fills the local PocketTTS cache from HuggingFace and hands back paths or parsed voices. Each
 * ensure function looks on disk first and downloads only what is missing or incomplete. Packs and
 * the encoder go through ModelHub, which fetches a whole subdirectory, while a voice or the
 * BOS-before-voice vector is fetched into memory and then written atomically. The language root
 * returned by ensureModels() is what ensureVoice() expects as its argument. No state is kept
 * between calls besides the files themselves.
 */
#include "aurelo/tts/pocket/pocket_tts_resource_downloader.h"

#include <system_error>
#include <vector>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/download/repo.h"
#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepository = "Sonhaus/pocket-tts-coreml";

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The pointer form of dynamic_cast gives null for exceptions outside the foundation family, which
// then fall back to what().
std::string errorText(const std::exception& error) {
  if (const auto* e = dynamic_cast<const foundation::Error*>(&error)) return e->description();
  return error.what();
}

std::string precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap around.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns the whole body in memory. The description is carried into the error text, as in
// "Unexpected response (status 404) while downloading ...".
std::string fetchSingle(const std::string& remotePath, const std::string& description) {
  const net::URL url = ModelRegistry::resolveModel(kRepository, remotePath);
  return AssetDownloader::fetchData(url, description, HFClient::session(), PocketTtsResourceDownloader::logger());
}

// Does nothing when the file is there. Errors from the fetch or the write go to the caller, which
// decides whether they matter.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
  const fs::path folder = languageRoot / "constants_bin";
  const fs::path file = folder / "bos_before_voice.bin";
  if (present(file)) return;
  foundation::createDirectories(folder);
  const std::string raw(rawValue(language));
  PocketTtsResourceDownloader::logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
  // The fetch comes before the write, so a failed one leaves no file behind and the next call
  // tries again.
  const std::string bytes =
      fetchSingle(repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin", "bos_before_voice.bin (" + raw + ")");
  foundation::writeFileAtomically(file, bytes);
  PocketTtsResourceDownloader::logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes.size()) +
                                             " bytes)");
}

// Deletes the flow-LM model of the precision not in use: keeping int8 removes
// flowlm_step.mlmodelc, keeping fp16 removes the V2 file. A failed removal costs only disk space,
// so it is logged and not thrown.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
  const std::string name = std::string(keeping == PocketTtsPrecision::int8 ? "flowlm_step.mlmodelc"
                                                                           : ModelNames::PocketTTS::flowlmStepV2File);
  const fs::path path = languageRoot / name;
  if (!present(path)) return;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    PocketTtsResourceDownloader::logger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                                                  ec.message());
  } else {
    PocketTtsResourceDownloader::logger().info("Removed unused PocketTTS variant on disk: " + name);
  }
}

}  // namespace

const AppLogger& PocketTtsResourceDownloader::logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

// The cache root is asked for only when no directory is given; a given directory is used as it
// stands.
fs::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
  const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
  return root / std::string(PocketTtsConstants::defaultModelsSubdirectory) / "pocket-tts";
}

// Decides by the last path component first, then by the folders above it. Names are compared with
// case.
bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == ".DS_Store" || last == "verify.wav" || endsWith(last, ".mlpackage")) return true;
  // Catches files inside a package, whose own last component looks harmless: "a.mlpackage/Data/x"
  // ends in "x".
  if (path.find(".mlpackage/") != std::string::npos) return true;
  size_t start = 0;
  // Compares whole components, so "constants/t.bin" is skipped while "constants_bin/t.bin" and
  // "my_constants/t" are kept. The <= lets a path ending in a slash yield one last empty
  // component, which matches nothing and ends the loop.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component == "constants") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool PocketTtsResourceDownloader::isPackComplete(const fs::path& languageRoot, PocketTtsPrecision precision,
                                                 PocketTtsModelPlacement placement) {
  const NameSet names = ModelNames::PocketTTS::requiredModels(precision, placement);
  if (!ModelFolderCompleteness::isComplete(languageRoot, names)) return false;
  if (!names.count(std::string(ModelNames::PocketTTS::constantsBinDir))) return true;
  const fs::path constants = languageRoot / ModelNames::PocketTTS::constantsBinDir;
  // Voice files and bos_before_voice.bin are not listed: each can be fetched singly, so lacking
  // one must not bring the whole pack down again.
  return ModelFolderCompleteness::isComplete(constants, {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"});
}

// Returns early when the pack is complete for this precision and placement; otherwise downloads
// it, drops the other precision's flow-LM model and checks for the state model.
fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   const ProgressHandler& progressHandler) {
  const fs::path repository = repositoryFolder(directory);
  const fs::path languageRoot = repository / repoSubdirectory(language);
  const std::string raw(rawValue(language));
  if (isPackComplete(languageRoot, precision, placement)) {
    logger().info("PocketTTS " + raw + " (" + precisionName(precision) + ") models found in cache");
    // A failed backfill must not make a complete pack unusable, so it ends in a warning and the
    // language root is still returned.
    try {
      ensureBosBeforeVoice(language, languageRoot);
    } catch (const std::exception& error) {
      logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + errorText(error) +
                       ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices "
                       "are unaffected.");
    }
    return languageRoot;
  }
  logger().info("Downloading PocketTTS " + raw + " (" + precisionName(precision) +
                ") language pack from HuggingFace (" + repoSubdirectory(language) + ")...");
  // The target is the repository folder and not the language root, because the hub's paths already
  // carry the language subdirectory.
  ModelHub::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(language), repository, progressHandler,
                                 &PocketTtsResourceDownloader::shouldSkipAsset);
  // Has to follow the download, which brings the flow-LM models of both precisions.
  removeUnusedFlowlmVariant(languageRoot, precision);
  // Checked on disk after the download, so a state model installed by hand is accepted just like a
  // downloaded one.
  if (placement == PocketTtsModelPlacement::aneState &&
      !present(languageRoot / ModelNames::PocketTTS::pocketStateFile))
    throw PocketTTSError::modelNotFound(
        "pocket_state.mlmodelc is required for the ane-state placement but is not published in the repository; "
        "install the separately built multifunction stateful flow LM (pocket_flowlm_mf_state.mlmodelc) as " +
        (languageRoot / ModelNames::PocketTTS::pocketStateFile).string() + ".");
  return languageRoot;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
  // File and remote names use the cleaned stem: "al-ba!" becomes "alba". A name such as "?!"
  // leaves nothing and is refused before any path is built from it.
  const std::string sanitized = ttstext::voiceFileStem(voice);
  if (sanitized.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
  const fs::path file = languageRoot / "constants_bin" / (sanitized + ".safetensors");
  if (present(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
  const std::string raw(rawValue(language));
  logger().info("Downloading voice '" + sanitized + "' for " + raw + " from HuggingFace (" + sanitized +
                ".safetensors)...");
  const std::string bytes = fetchSingle(repoSubdirectory(language) + "/constants_bin/" + sanitized + ".safetensors",
                                        sanitized + " voice prompt (" + raw + ")");
  // Reached only with a complete body. A file left by a failed fetch would be taken for a cached
  // voice on the next call.
  foundation::writeFileAtomically(file, bytes);
  logger().info("Downloaded voice '" + sanitized + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
  return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
  // The encoder lies beside the language folders, so one copy serves all languages.
  const fs::path repository = repositoryFolder(directory);
  const fs::path encoder = repository / ModelNames::PocketTTS::mimiEncoderFile;
  // An encoder an interrupted download left half-received is fetched again.
  if (ModelFolderCompleteness::isEntryComplete(encoder)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  foundation::createDirectories(repository);
  logger().info("Downloading Mimi encoder for voice cloning...");
  ModelHub::downloadSubdirectory(Repo::pocketTts, std::string(ModelNames::PocketTTS::mimiEncoderFile), repository,
                                 nullptr, nullptr);
  // A download that returns normally may still not have brought the folder, hence the second look
  // at the disk.
  if (present(encoder)) return encoder;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

}  // namespace aurelo
