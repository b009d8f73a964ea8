/*
 * Makes sure the Kokoro files are on disk and returns where they are, going to the network only
 * for what is missing. ensureModels comes first, since the voice pack and Mandarin methods work
 * inside the repository folder it returns. Required files let their errors through, while the
 * jieba, g2pW and English lexicon methods log the failure and return nullopt so the caller can go
 * on without them. Asset tables drive fetchMissing, which relies on files being written
 * atomically: a file that exists is taken as cached.
 */
#include "aurelo/tts/kokoro/kokoro_ane_resource_downloader.h"

#include <system_error>
#include <utility>
#include <vector>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/download/repo.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/english_g2p_assets.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// Used for files fetched one at a time; the full model set goes through ModelHub with a Repo
// instead.
constexpr const char* kRepository = "Sonhaus/kokoro-82m-coreml";
constexpr const char* kHubName = "HuggingFace";

// Pairs the name a file has in the cache folder with its name under the remote folder, as the two
// may differ.
struct Asset {
  const char* local;
  const char* remote;
};

constexpr Asset kPinyinAssets[] = {
    {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinPhrasesRemoteFile},
    {KokoroAneConstants::g2pPinyinSingleFile, KokoroAneConstants::g2pPinyinSingleRemoteFile},
};
constexpr Asset kJiebaAssets[] = {
    {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmStartRemoteFile},
    {KokoroAneConstants::jiebaHmmTransFile, KokoroAneConstants::jiebaHmmTransRemoteFile},
    {KokoroAneConstants::jiebaHmmEmitFile, KokoroAneConstants::jiebaHmmEmitRemoteFile},
};
// The model bundle is not listed because it arrives with the main model download;
// ensureMandarinG2pw only checks that it is there.
constexpr Asset kG2pwAssets[] = {
    {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwVocabRemoteFile},
    {KokoroAneConstants::g2pwPolyphonicCharsFile, KokoroAneConstants::g2pwPolyphonicCharsRemoteFile},
};

// Tests existence only, not size or content. A path that cannot be examined counts as absent,
// which leads to a fetch instead of an exception.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Fetches `remotePath` of the repository into `destination`, written whole
// or not at all; returns the size in KB.
size_t fetchSingle(const std::string& remotePath, const fs::path& destination, const std::string& description) {
  const net::URL url = ModelRegistry::resolveModel(kRepository, remotePath);
  const std::string bytes = AssetDownloader::fetchData(url, description, HFClient::session(),
                                                       KokoroAneResourceDownloader::logger());
  // A half-written file would pass present() on the next run and never be fetched again, hence the
  // atomic write.
  foundation::writeFileAtomically(destination, bytes);
  // Whole kilobytes, rounded down: 1500 bytes give 1 and 900 give 0. The figure is only used in
  // log lines.
  return bytes.size() / 1024;
}

// Fetches every missing asset of `assets` into `folder` from `remoteFolder`.
// `announce` gives the line before a fetch (none when empty). Throws the
// first failure together with the asset's remote name.
template <size_t N>
void fetchMissing(const Asset (&assets)[N], const fs::path& folder, const std::string& remoteFolder,
                  const std::string& descriptionPrefix, const std::string& announcePrefix,
                  std::string* failedAsset) {
  const AppLogger& log = KokoroAneResourceDownloader::logger();
  for (const Asset& asset : assets) {
    const fs::path destination = folder / asset.local;
    // Lets a call after a failure resume: files that already arrived are skipped and only the
    // missing ones are fetched.
    if (present(destination)) continue;
    *failedAsset = asset.remote;
    if (!announcePrefix.empty())
      log.info(announcePrefix + asset.remote + "' from " + kRepository + "/" + remoteFolder + "...");
    const size_t kb = fetchSingle(remoteFolder + asset.remote, destination, descriptionPrefix + asset.remote);
    log.info(std::string("Cached ") + asset.local + " (" + std::to_string(kb) + " KB)");
  }
  // Reached only when nothing threw. After a throw the string still holds the remote name set
  // before the fetch, which is how the callers' catch blocks can name the asset.
  failedAsset->clear();
}

}  // namespace

const AppLogger& KokoroAneResourceDownloader::logger() {
  static const AppLogger instance("KokoroAneResourceDownloader");
  return instance;
}

fs::path KokoroAneResourceDownloader::modelsRoot(const std::optional<fs::path>& directory) {
  if (directory) return *directory;
  // The default cache root is only touched when the caller gave no directory.
  return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const ProgressHandler& progressHandler) {
  const fs::path root = modelsRoot(directory);
  const Repo variantRepo = repo(variant);
  const fs::path folder = root / variantRepo.folderName();
  // Checks the required model names and not just the folder, so a folder left incomplete goes on
  // to the download.
  if (ModelFolderCompleteness::isComplete(folder, ModelNames::getRequiredModelNames(variantRepo, std::nullopt))) {
    logger().info("Kokoro models (" + rawValue(variant) + ") found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Kokoro models (" + rawValue(variant) + ") from " + kHubName + "...");
  // Takes the root, not the folder: the files are expected under root / folderName(), the path
  // returned below.
  ModelHub::download(variantRepo, root, std::nullopt, {}, progressHandler);
  return folder;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
  const std::string cleaned = ttstext::voiceFileStem(voice);
  // An empty stem would otherwise become a file called just ".bin".
  if (cleaned.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
  // The same relative path serves the local folder and the remote one. With the voices subfolder
  // in use, the stem zf_001 gives voices/zf_001.bin in both places.
  const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + cleaned + ".bin";
  const fs::path file = repoDirectory / relative;
  if (present(file)) return file;
  if (!present(file.parent_path())) foundation::createDirectories(file.parent_path());
  logger().info("Downloading voice pack '" + cleaned + "' (" + rawValue(variant) + ") from " + kHubName + "...");
  const Repo variantRepo = repo(variant);
  // The dereference relies on the variant's repo having a subpath.
  const size_t kb = fetchSingle(*variantRepo.subPath() + "/" + relative, file, cleaned + " voice pack");
  logger().info("Downloaded voice pack '" + cleaned + "' (" + std::to_string(kb) + " KB)");
  return file;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory, const ProgressHandler&) {
  const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
  if (!present(folder)) foundation::createDirectories(folder);
  std::string failed;
  // No catch here: without the pinyin dictionaries there is no Mandarin pipeline, so the error
  // goes to the caller.
  fetchMissing(kPinyinAssets, folder, std::string(KokoroAneConstants::g2pRemoteSubdir) + "/", "Mandarin G2P asset ",
               "Downloading Mandarin G2P asset '", &failed);
  return folder;
}

// All three tables or nothing. If the first two arrive and the third fails, the result is nullopt,
// but the two stay cached and the next call asks only for the third. They share a folder with the
// pinyin dictionaries.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
  try {
    if (!present(folder)) foundation::createDirectories(folder);
  } catch (const std::exception& error) {
    logger().warning("Could not create jieba HMM cache dir: " + describe(error));
    return std::nullopt;
  }
  std::string failed;
  try {
    fetchMissing(kJiebaAssets, folder, std::string(KokoroAneConstants::g2pRemoteSubdir) + "/", "jieba HMM asset ",
                 "Downloading jieba HMM asset '", &failed);
  } catch (const std::exception& error) {
    logger().warning("Jieba HMM asset '" + failed + "' unavailable (" + describe(error) +
                     "); HMM segmentation disabled.");
    return std::nullopt;
  }
  return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / KokoroAneConstants::g2pwSubdir;
  try {
    if (!present(folder)) foundation::createDirectories(folder);
  } catch (const std::exception& error) {
    logger().info("g2pW assets unavailable (could not create cache dir: " + describe(error) + ")");
    return std::nullopt;
  }
  std::string failed;
  try {
    // The empty prefix drops the line before each fetch; the "Cached" line after it is still
    // logged.
    fetchMissing(kG2pwAssets, folder, std::string(KokoroAneConstants::g2pwRemoteSubdir) + "/", "Mandarin g2pW asset ",
                 "", &failed);
  } catch (const std::exception& error) {
    logger().info("g2pW asset '" + failed + "' unavailable (" + describe(error) +
                  ") \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  const fs::path model = folder / KokoroAneConstants::g2pwModelBundle;
  // Nothing in this method fetches the bundle, so its absence ends the attempt even with both text
  // files in place.
  if (!present(model)) {
    logger().info("g2pW CoreML bundle missing at " + model.string() + " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const ProgressHandler& progressHandler) {
  const fs::path root = modelsRoot(directory);
  if (EnglishG2PAssets::hasModels(root)) return;
  logger().info(std::string("Downloading shared kokoro G2P assets from ") + kHubName + "...");
  EnglishG2PAssets::downloadModels(root, progressHandler);
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
  try {
    // Inside the try because finding the default root or creating the folder can fail too, and the
    // lexicon is optional: the caller gets nullopt, not an exception.
    const fs::path folder = EnglishG2PAssets::folder(modelsRoot(directory));
    foundation::createDirectories(folder);
    return EnglishG2PAssets::ensureLexicon(folder, logger());
  } catch (const std::exception& error) {
    logger().warning("English lexicon cache unavailable (" + describe(error) +
                     ") \u2014 falling back to BART G2P only");
    return std::nullopt;
  }
}

}  // namespace aurelo
