/*
 * Maps a models root to the shared G2P folder and, on request, fills it: the model set goes
 * through the model hub, the lexicon through a single-file download. Checking and downloading the
 * model set are separate calls, while the lexicon call does both.
 */
#include "aurelo/tts/shared/english_g2p_assets.h"

#include <string>
#include <system_error>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/download/repo.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"

namespace aurelo {

namespace fs = std::filesystem;

fs::path EnglishG2PAssets::folder(const fs::path& modelsRoot) { return modelsRoot / Repo(Repo::kokoro).folderName(); }

bool EnglishG2PAssets::hasModels(const fs::path& modelsRoot) {
  return ModelFolderCompleteness::isComplete(folder(modelsRoot), ModelNames::G2P::requiredModels());
}

void EnglishG2PAssets::downloadModels(const fs::path& modelsRoot, const ProgressHandler& progressHandler) {
  ModelHub::download(Repo::kokoro, modelsRoot, std::string("g2p-only"), {}, progressHandler);
}

fs::path EnglishG2PAssets::ensureLexicon(const fs::path& lexiconFolder, const AppLogger& logger) {
  const fs::path file = lexiconFolder / LexiconAssetCache::fileName;
  std::error_code ec;
  // With the error code, a failed check counts as missing and leads to the download instead of
  // throwing. Only existence is tested, not content.
  if (fs::exists(file, ec)) return lexiconFolder;
  AssetDownloader::Descriptor descriptor{
      .description = LexiconAssetCache::fileName,
      .remoteURL = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), LexiconAssetCache::fileName),
      .destinationURL = file,
      .skipIfExists = true,
      .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
  };
  AssetDownloader::ensure(descriptor, HFClient::session(), logger);
  // Reached only if the download did not throw; the result is the folder, not the file.
  return lexiconFolder;
}

}  // namespace aurelo
