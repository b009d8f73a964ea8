/*
 * Resolves the cache folder for the Supertonic-3 files and calls the model hub when something is
 * missing. Model sets are judged by completeness, voice files by existence, and a hit returns
 * without touching the hub. Hub exceptions are rethrown as downloadFailed, so callers handle one
 * error type for failed transfers.
 */
#include "aurelo/tts/supertonic/supertonic3_resource_downloader.h"

#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

fs::path repoFolder(const fs::path& root) { return root / Repo(Repo::supertonic3).folderName(); }

// A path that cannot be examined counts as absent, which leads to a download instead of a
// filesystem exception.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
const AppLogger& Supertonic3ResourceDownloader::logger() {
  static const AppLogger instance("Supertonic3ResourceDownloader");
  return instance;
}

// Creates the folder as well as naming it; a file-system error here is not turned into
// downloadFailed.
fs::path Supertonic3ResourceDownloader::defaultCacheRoot() {
  const fs::path root = TtsCacheDirectory::ensure() / "Models";
  foundation::createDirectories(root);
  return root;
}

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const ProgressHandler& progressHandler) {
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path folder = repoFolder(root);
  // The required files depend on the variant, so a folder complete for ane-int4 still misses for
  // dyn-int8 and goes to the hub.
  if (ModelFolderCompleteness::isComplete(folder, ModelNames::Supertonic3::requiredFiles(veVariant))) {
    logger().info("Supertonic-3 assets found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  try {
    // Takes the root, whereas the voice download below is given the repository folder itself.
    ModelHub::download(Repo::supertonic3, root, veVariant, {}, progressHandler);
  } catch (const std::exception& error) {
    throw Supertonic3Error::downloadFailed(describe(error));
  }
  return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const ProgressHandler& progressHandler) {
  const std::string name(rawValue(voice));
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path folder = repoFolder(root);
  const std::string relative = fileName(voice);
  const fs::path file = folder / relative;
  if (present(file)) {
    logger().info("Supertonic-3 voice " + name + " found in cache");
    return file;
  }
  logger().info("Downloading Supertonic-3 voice " + name + " from HuggingFace\u2026");
  try {
    // The filter returns true for paths to skip. For M3 everything but voice_styles/M3.json is
    // left out, so one voice is fetched and not the whole folder.
    ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, progressHandler,
                                   [relative](const std::string& path) { return path != relative; });
  } catch (const std::exception& error) {
    throw Supertonic3Error::downloadFailed("voice " + name + ": " + describe(error));
  }
  // If the hub lacks the voice, the filter skips every file and the transfer can end without an
  // error, so the file itself must be checked.
  if (!present(file)) throw Supertonic3Error::downloadFailed("voice " + name + " missing after download");
  return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const ProgressHandler& progressHandler) {
  // A cached voice is parsed straight from disk; download errors pass through unchanged.
  return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace aurelo
