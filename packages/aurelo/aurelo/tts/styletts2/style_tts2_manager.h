#pragma once
// StyleTTS2Manager: the front door of the StyleTTS2 synthesiser. English
// text (or IPA, or ready symbol ids) and a short reference recording in,
// 24 kHz mono samples spoken in the reference's voice and style out.
//
//   StyleTTS2Manager manager(std::nullopt, coreml::MLComputeUnits::all);
//   manager.initialize();   // models, lexicon and G2P files; once
//   auto audio = manager.synthesize("Hello.", "voice.wav", StyleTTS2Constants::defaultAlpha,
//                                   StyleTTS2Constants::defaultBeta, 42);
//
// Text is phonemised, cut into chunks of at most 255 phoneme characters at
// punctuation, and each chunk synthesised with the same reference mel and
// seed; the chunk outputs are joined as they are.
//
// Thread-safe: initialize() and cleanup() are serialised; a synthesis takes
// the parts as they stand when it starts (kept alive while it runs) and
// runs without a lock, so calls may overlap. Every synthesis before a
// successful initialize(), or after cleanup(), throws notInitialized.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/styletts2/style_tts2_mel_extractor.h"
#include "aurelo/tts/styletts2/style_tts2_model_store.h"
#include "aurelo/tts/styletts2/style_tts2_phonemizer.h"
#include "aurelo/tts/styletts2/style_tts2_synthesizer.h"
#include "coreml/ml_model_configuration.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StyleTTS2Manager {
 public:
  // `directory`: the models root (absent: the synthesis cache's default).
  StyleTTS2Manager(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);
  StyleTTS2Manager(const StyleTTS2Manager&) = delete;
  StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

  // A manager for `cacheDirectory`, initialised; initialize()'s errors pass.
  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                             coreml::MLComputeUnits computeUnits);

  bool isAvailable() const;

  // Fetches and loads the models, the G2P files and the lexicon; returns at
  // once when ready. A lexicon that cannot be read is logged and the
  // phonemiser runs without it. Throws the store's, the downloader's and
  // the G2P model's errors.
  void initialize();

  // Throws notInitialized, unsupportedReferenceAudio (the reader's text, or
  // a reference without mel frames), and the phonemiser's and chain's errors.
  std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudioURL, float alpha,
                                float beta, uint64_t noiseSeed);
  // The caller's IPA, not cut into chunks: past 256 symbols the chain
  // throws noBucketAvailable.
  std::vector<float> synthesizeIPA(const std::string& ipa, const std::filesystem::path& referenceAudioURL,
                                   float alpha, float beta, uint64_t noiseSeed);
  // The caller's ids as they are (no pad added).
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::filesystem::path& referenceAudioURL,
                                float alpha, float beta, uint64_t noiseSeed);
  // A mel made earlier by referenceMel(), used as it is.
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed);

  // The reference's normalised mel (0 frames is returned, not rejected).
  StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& url) const;

  void cleanup();

 private:
  struct Parts {
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<StyleTTS2Synthesizer> synthesizer;
  };
  Parts parts() const;
  std::shared_ptr<StyleTTS2Synthesizer> requireSynthesizer(const Parts& parts) const;
  StyleTTS2MelExtractor::Mel framedMel(const Parts& parts, const std::filesystem::path& url) const;
  std::shared_ptr<const StyleTTS2Phonemizer> makePhonemizer(const std::filesystem::path& kokoroFolder) const;

  const AppLogger logger_{"StyleTTS2Manager"};
  const std::optional<std::filesystem::path> directory_;
  const coreml::MLComputeUnits computeUnits_;

  std::mutex lifecycleMutex_;  // serialises initialize() and cleanup(); taken before mutex_
  mutable std::mutex mutex_;
  Parts parts_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
