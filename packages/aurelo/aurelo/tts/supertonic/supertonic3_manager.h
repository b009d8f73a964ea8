#pragma once
// Supertonic3Manager: the front door of the Supertonic-3 synthesiser. Text
// in one of 32 languages, in a voice style, becomes 44.1 kHz mono samples
// and the spoken duration. initialize() fetches and loads the models and
// reads the unicode indexer; synthesize() chunks the text, runs the chain
// once per chunk, one after another, and joins the chunks with silence;
// cleanup() releases the models (initialize() may run again).
//
// Thread-safe: the state is guarded by one mutex held only to read or
// publish it, never across a load or a model call. A synthesis keeps the
// chain it started with; a cleanup() meanwhile makes its next stage fail
// with notInitialized.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_latent_sampler.h"
#include "aurelo/tts/supertonic/supertonic3_model_store.h"
#include "aurelo/tts/supertonic/supertonic3_synthesizer.h"
#include "aurelo/tts/supertonic/supertonic3_voice.h"
#include "aurelo/tts/supertonic/supertonic3_voice_style.h"
#include "coreml/ml_model_configuration.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class Supertonic3Manager {
 public:
  struct Result {
    std::vector<float> samples;
    float duration = 0;  // chunk durations plus one silence per gap, seconds
  };

  // `directory`: the models root (absent: the synthesis cache's default).
  // `rng` draws the chain's noise (uniform on [0, 1)).
  Supertonic3Manager(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                     Supertonic3VectorEstimator vectorEstimator,
                     Supertonic3LatentSampler::RandomSource rng = Supertonic3LatentSampler::systemUniform());

  // A manager already initialized; initialize()'s errors pass through.
  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               coreml::MLComputeUnits computeUnits,
                                                               Supertonic3VectorEstimator vectorEstimator);

  bool isAvailable() const;

  // Does nothing when ready. Throws the store's errors, notInitialized, or
  // unicodeIndexerLoadFailed; a failure keeps nothing.
  void initialize();

  // Throws notInitialized, emptyText (only white space), the chain's errors
  // for the first chunk that fails, or inferenceFailed "silence" when the
  // silence is not a finite sample count. A negative silence adds no
  // samples and is still counted in the duration.
  Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                    float speed = Supertonic3Constants::defaultSpeed,
                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration);

  void cleanup();

 private:
  const AppLogger logger_{"Supertonic3Manager"};
  const std::optional<std::filesystem::path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  const Supertonic3VectorEstimator vectorEstimatorOption_;
  const Supertonic3LatentSampler::RandomSource rng_;

  mutable std::mutex mutex_;
  std::shared_ptr<Supertonic3ModelStore> store_ GUARDED_BY(mutex_);
  std::shared_ptr<const Supertonic3Synthesizer> synthesizer_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
