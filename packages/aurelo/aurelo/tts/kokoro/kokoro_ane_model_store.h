#pragma once
// KokoroAneModelStore: everything the Kokoro synthesiser loads for one
// language variant: the seven stage models (each with its own compute
// units), the vocabulary, and the voice packs cached under the name the
// caller asked for. Files come through KokoroAneResourceDownloader; nothing
// is loaded before the first call that needs it, and all is kept until
// cleanup().
//
// Thread-safe: the state is guarded by one mutex held only to read or
// publish it, never across a download or a model load. Two first loads at
// once both load, and the one that finishes last is kept; either way the
// store holds all seven stages with their vocabulary, or nothing.
// Models handed out stay valid after cleanup() for whoever holds them.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/g2p/mandarin/mandarin_custom_lexicon.h"
#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"
#include "aurelo/tts/kokoro/kokoro_ane_compute_units.h"
#include "aurelo/tts/kokoro/kokoro_ane_constants.h"
#include "aurelo/tts/kokoro/kokoro_ane_vocab.h"
#include "aurelo/tts/kokoro/kokoro_ane_voice_pack.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class KokoroAneModelStore {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  // `directory`: the models root (absent: the cache's default root).
  KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                      KokoroAneVariant variant);
  KokoroAneModelStore(const KokoroAneModelStore&) = delete;
  KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

  // Makes sure the stages and the vocabulary are loaded (downloading them if
  // needed), then preloads the variant's default voice; an error of that
  // preload is thrown with the models kept. Throws the downloader's error,
  // KokoroAneError::modelNotLoaded for a missing bundle, the model layer's
  // error or the vocabulary's error, leaving nothing loaded.
  void loadIfNeeded();

  // Throw KokoroAneError::modelNotLoaded (the bundle name, "vocab.json")
  // before a load; neither loads.
  Model model(KokoroAneStage stage) const;
  std::shared_ptr<const KokoroAneVocab> vocabulary() const;
  // The voice, fetched and read on first use. Throws modelNotLoaded "voice
  // pack (repo not initialized)" before a load, or the downloader's and the
  // voice reader's errors (nothing cached then).
  std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);

  // The Mandarin text pipeline, built from the Mandarin assets on first use
  // and kept until cleanup(): the pinyin dictionaries are required; the
  // segmentation tables and the g2pW model are left out, with a log line,
  // when they cannot be had. Throws inputProcessingFailed on a store of
  // another variant, modelNotLoaded before loadIfNeeded(), and the
  // downloader's and the dictionaries' errors (nothing kept then). Two first
  // calls at once both build; the one that finishes last is kept.
  MandarinG2P mandarinG2PPipeline();
  // In force for the held pipeline from its next call and for any pipeline
  // built later; it survives cleanup().
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

  bool isLoaded() const;
  // Also drops the Mandarin pipeline; its custom lexicon stays.
  void cleanup();

  KokoroAneVariant variant() const { return variant_; }
  const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
  std::optional<std::filesystem::path> repoDirectory() const;

 private:
  using Models = std::map<KokoroAneStage, Model>;
  Models loadStages(const std::filesystem::path& folder) const;
  // The g2pW model of the Mandarin assets, or null (logged) when any of its
  // files cannot be had or loaded.
  std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

  const AppLogger logger_{"KokoroAneModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;

  mutable std::mutex mutex_;
  Models models_ GUARDED_BY(mutex_);
  std::shared_ptr<const KokoroAneVocab> vocab_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> repoDirectory_ GUARDED_BY(mutex_);
  std::optional<MandarinG2P> mandarinG2P_ GUARDED_BY(mutex_);
  MandarinCustomLexicon mandarinCustomLexicon_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
