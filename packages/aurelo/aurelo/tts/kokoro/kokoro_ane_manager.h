#pragma once
// KokoroAneManager: the public entry of the Kokoro synthesiser. Text (or a
// ready phoneme string) and a voice name become 24 kHz mono audio, as a WAV
// image or a detailed result with timings.
//
// One manager serves one language variant through its model store. English
// text is normalised, phonemised with the pronunciation lexicon and the
// neural G2P fallback, cut into chunks of at most 510 phoneme characters,
// and each chunk runs the seven-stage chain with the voice row of its
// length; the chunk audio is joined end to end. Mandarin text with a CJK
// ideograph goes through the store's Mandarin pipeline (other text is its
// own phoneme string). Japanese takes phonemes only. Everything loads on first use; initialize() only moves that ahead.
//
// Thread-safe: the manager's own state (default voice, custom lexicon, the
// built English phonemiser) is guarded by a mutex held only to read or
// replace it; loads, downloads and model runs happen outside it, so calls
// may overlap. Two first English calls at once may both build a phonemiser;
// the one built last is kept. Chunks of one call run one after another.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/g2p/g2p_model.h"
#include "aurelo/tts/kokoro/kokoro_ane_english_phonemizer.h"
#include "aurelo/tts/kokoro/kokoro_ane_model_store.h"
#include "aurelo/tts/kokoro/kokoro_ane_synthesizer.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

struct KokoroAneManagerOptions {
  std::optional<std::string> defaultVoice;              // absent: the variant's default voice
  std::optional<std::filesystem::path> directory;       // models root of the store it creates
  KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultPreset();
  std::shared_ptr<KokoroAneModelStore> modelStore;      // given: directory and computeUnits are not used
  G2PModel* g2pModel = nullptr;                         // absent: G2PModel::shared(); must outlive the manager
};

class KokoroAneManager {
 public:
  explicit KokoroAneManager(KokoroAneVariant variant, KokoroAneManagerOptions options = {});
  KokoroAneManager(const KokoroAneManager&) = delete;
  KokoroAneManager& operator=(const KokoroAneManager&) = delete;

  // Loads the models and vocabulary; for English also fetches and loads the
  // G2P model and fetches the lexicon; then loads each preloaded voice. The
  // first error is thrown (voices loaded before it stay cached).
  void initialize(const std::vector<std::string>& preloadVoices = {});
  bool isAvailable() const;
  void setDefaultVoice(std::string voice);
  // Replaces the English word overrides; the next English call rebuilds the
  // phonemiser with them.
  void setEnglishCustomLexicon(std::map<std::string, std::string> lexicon);
  // Installs the Mandarin lexicon in the store: the next Mandarin call uses it.
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  // Drops models, vocabulary, voices and the built phonemiser; the custom
  // lexicon, the default voice and the English lexicon tables stay.
  void cleanup();

  // WAV image (peak-normalised except for Japanese). Throws the store's,
  // downloader's, front end's and chain's errors as they are,
  // KokoroAneError::audioConversionFailed for the WAV encoder, and
  // dispatch::CancellationError.
  std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                  float speed = KokoroAneConstants::defaultSpeed, std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = KokoroAneConstants::defaultSpeed,
                                              std::stop_token stop = {});
  // The variant's front end alone.
  std::string phonemes(const std::string& text);
  // A caller's phoneme string, unchunked (over 510 characters it fails).
  std::vector<uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = KokoroAneConstants::defaultSpeed,
                                              std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          float speed = KokoroAneConstants::defaultSpeed,
                                                          std::stop_token stop = {});

  KokoroAneModelStore& store() const { return *store_; }

 private:
  KokoroAneSynthesisResult synthesizeChunks(const std::vector<std::string>& chunks,
                                            const std::optional<std::string>& voice, float speed,
                                            const std::stop_token& stop);
  KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice, float speed,
                                    const std::stop_token& stop);
  std::string phonemize(const std::string& text);
  std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
  std::vector<uint8_t> wavData(const KokoroAneSynthesisResult& result) const;
  G2PModel& g2p() const { return g2pModel_ ? *g2pModel_ : G2PModel::shared(); }

  const AppLogger logger_{"KokoroAneManager"};
  const KokoroAneVariant variant_;
  const std::shared_ptr<KokoroAneModelStore> store_;
  G2PModel* const g2pModel_;
  LexiconAssetCache englishLexiconCache_;

  mutable std::mutex mutex_;
  std::string defaultVoice_ GUARDED_BY(mutex_);
  std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> englishCustomLexicon_ GUARDED_BY(mutex_);
  // Bumped whenever the built phonemiser is dropped, so that a build which
  // started before is not kept.
  uint64_t phonemizerGeneration_ GUARDED_BY(mutex_) = 0;
};

}  // namespace aurelo
