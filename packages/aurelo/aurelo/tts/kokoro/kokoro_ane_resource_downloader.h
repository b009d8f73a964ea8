#pragma once
// KokoroAneResourceDownloader: makes sure every file the Kokoro synthesiser
// and its front ends read is in the local model cache, fetching what is
// missing from the model hub, and says where it lies.
//
// Layout (M the models root: the given directory, else the synthesis cache
// root + "Models"; V = M / the variant's Repo folder):
//   V/<seven stage bundles>, V/vocab.json          repository download
//   V/<voice>.bin (English), V/voices/<voice>.bin   single files
//   V/g2p/*.bin, V/g2pw/*                           Mandarin assets
//   M/kokoro/{G2PEncoder,G2PDecoder}.mlmodelc, g2p_vocab.json, us_lexicon_cache.json
//
// Required files throw; optional ones (segmentation tables, g2pW files, the
// English lexicon) log one line and give nothing. Stateless; every
// operation blocks in the caller's thread and may run from several threads
// at once (single files are written atomically).

#include <filesystem>
#include <optional>
#include <string>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

namespace aurelo {

struct KokoroAneResourceDownloader {
  static constexpr const char* modelsSubdirectory = "Models";
  static const AppLogger& logger();

  // V once the variant's required set is complete there; otherwise after
  // the repository download. Throws the cache root's or the hub's error.
  static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                            const std::optional<std::filesystem::path>& directory,
                                            const ProgressHandler& progressHandler = nullptr);
  // The voice-pack file, fetched when missing. The name keeps only letters,
  // numbers and "_"; one that keeps nothing throws downloadFailed.
  static std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                               KokoroAneVariant variant);
  // V/g2p with both pinyin dictionaries; throws on any failure (the
  // progress handler is never called: single files report no progress).
  static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                 const ProgressHandler& progressHandler = nullptr);
  // V/g2p with the three segmentation tables, or nothing (warning logged).
  static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
  // V/g2pw with the vocabulary, catalogue and compiled model, or nothing.
  static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
  // The English G2P set in M/kokoro. Throws the cache root's or the hub's error.
  static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                              const ProgressHandler& progressHandler = nullptr);
  // M/kokoro holding "us_lexicon_cache.json", or nothing (warning logged).
  static std::optional<std::filesystem::path> ensureEnglishLexicon(
      const std::optional<std::filesystem::path>& directory);

  // The models root for `directory`.
  static std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
};

}  // namespace aurelo
