#pragma once
// StyleTTS2ResourceDownloader: makes sure every file the StyleTTS2
// synthesiser reads is in the local model cache, fetching what is missing
// from the model hub.
//
// Layout (M the models root: the caller's directory, else the synthesis
// cache root + "Models"; D the default root, whatever the caller gave):
//   M/styletts2/<eight default bundles>, <bucket bundles>
//   D/kokoro/us_lexicon_cache.json
//   D/kokoro/{G2PEncoder,G2PDecoder}.mlmodelc, g2p_vocab.json
// The G2P files go to the default root because the shared G2P model reads
// them from there; fetched elsewhere they would never be found.
//
// A compiled bundle counts as cached only when it is complete (its program,
// its marker and every weight file it names, no half-received file), so a
// set an interrupted download left behind is fetched again. Bucket bundles
// arrive in a staging folder and are moved into place whole.
//
// Stateless; every operation blocks in the caller's thread.

#include <filesystem>
#include <optional>

#include "aurelo/download/download_progress.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

struct StyleTTS2ResourceDownloader {
  static const AppLogger& logger();

  // M/styletts2 once its default set is complete. Throws downloadFailed
  // with the hub's text, or the cache root's error.
  static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                   const ProgressHandler& progressHandler = nullptr);
  // Both bundles of bucket T in `folder`. Throws noBucketAvailable(T) for a
  // T other than 64, 128 and 256, and downloadFailed "bucket T=<T> bundle
  // <name> — <text>" for the first bundle that cannot be fetched.
  static void ensureBucket(int forT, const std::filesystem::path& folder);
  // D/kokoro holding the lexicon. Throws downloadFailed
  // "us_lexicon_cache.json: <text>", or the file system's error.
  static std::filesystem::path ensureLexiconCache();
  // The G2P set in D/kokoro. Throws downloadFailed "kokoro G2P assets: <text>".
  static void ensureG2PAssets(const ProgressHandler& progressHandler = nullptr);

  // D: the synthesis cache root + "Models", created when missing.
  static std::filesystem::path defaultCacheRoot();
};

}  // namespace aurelo
