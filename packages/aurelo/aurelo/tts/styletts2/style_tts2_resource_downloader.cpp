/*
 * Fills the local model cache on demand: each ensure operation checks for its files and skips the
 * download when the check passes. The default set and the G2P set are handed to downloaders
 * working on a whole root, while bucket bundles are fetched one by one through a staging folder.
 * Errors thrown while fetching are rewrapped as downloadFailed, but preparing the cache root
 * happens outside those handlers, so its errors reach the caller unchanged.
 */
#include "aurelo/tts/styletts2/style_tts2_resource_downloader.h"

#include <string>
#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/tts/shared/english_g2p_assets.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps cleanup from throwing: a path that does not exist is no error, and
// a failed removal shows up later at most, when the rename meets what was left.
void removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Fetches one bundle into a staging folder beside it and moves it into
// place, so an interrupted transfer never stands where the bundle belongs.
void fetchBundle(const std::string& name, const fs::path& folder) {
  const Repo repo = Repo::styletts2;
  const std::string remote = repo.subPath() ? *repo.subPath() + "/" + name : name;
  // Staging lies in the destination folder itself so that the rename stays within one file system;
  // a directory cannot be renamed across two.
  const fs::path staging = folder / ("." + name + ".download");
  removeAll(staging);
  ModelHub::downloadSubdirectory(repo, remote, staging, nullptr, nullptr);
  // Renaming a directory onto a non-empty one fails, so an incomplete older bundle has to go
  // first. The download has succeeded by now, so a failed transfer leaves the old bundle
  // untouched.
  removeAll(folder / name);
  // The transfer recreates the remote path under staging: with a sub path "a", bundle "b" is
  // picked up from staging/a/b and lands in folder/b.
  fs::rename(staging / remote, folder / name);
  removeAll(staging);
}

}  // namespace

const AppLogger& StyleTTS2ResourceDownloader::logger() {
  static const AppLogger instance("StyleTTS2ResourceDownloader");
  return instance;
}

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
  const fs::path root = TtsCacheDirectory::ensure() / "Models";
  foundation::createDirectories(root);
  return root;
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                         const ProgressHandler& progressHandler) {
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path folder = root / Repo(Repo::styletts2).folderName();
  if (ModelFolderCompleteness::isComplete(folder, ModelNames::StyleTTS2::requiredModels())) {
    logger().info("StyleTTS2 default models found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  try {
    // Receives the root rather than `folder`, because the repo's own folder name is added below
    // it.
    ModelHub::download(Repo::styletts2, root, std::nullopt, {}, progressHandler);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::downloadFailed(describe(error));
  }
  return folder;
}

void StyleTTS2ResourceDownloader::ensureBucket(int forT, const fs::path& folder) {
  const NameSet names = ModelNames::StyleTTS2::bucketModels(forT);
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(forT);
  // Bundles are checked singly, so a bucket with one complete bundle fetches just the other.
  std::vector<std::string> missing;
  for (const auto& name : names)
    if (!ModelFolderCompleteness::isComplete(folder, {name})) missing.push_back(name);
  if (missing.empty()) return;
  logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(forT) + " (" + std::to_string(missing.size()) +
                " bundles)");
  for (const auto& name : missing) {
    // Catching inside the loop lets the error name the bundle. Bundles moved into place before the
    // failure stay, and the next call fetches only the rest.
    try {
      fetchBundle(name, folder);
    } catch (const std::exception& error) {
      throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(forT) + " bundle " + name + " \u2014 " +
                                           describe(error));
    }
  }
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
  const fs::path folder = EnglishG2PAssets::folder(defaultCacheRoot());
  // Outside the try, so a folder that cannot be created raises the file system's own error instead
  // of downloadFailed.
  foundation::createDirectories(folder);
  try {
    return EnglishG2PAssets::ensureLexicon(folder, logger());
  } catch (const std::exception& error) {
    throw StyleTTS2Error::downloadFailed(std::string(LexiconAssetCache::fileName) + ": " + describe(error));
  }
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const ProgressHandler& progressHandler) {
  const fs::path root = defaultCacheRoot();
  if (EnglishG2PAssets::hasModels(root)) return;
  logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  try {
    EnglishG2PAssets::downloadModels(root, progressHandler);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + describe(error));
  }
}

}  // namespace aurelo
