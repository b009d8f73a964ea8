#pragma once
// Supertonic3Synthesizer: one chunk of text to waveform samples through the
// store's four models: the duration predictor gives the chunk's length, the
// text encoder its embedding, the vector estimator turns Gaussian noise
// into an audio latent in a fixed number of flow-matching steps (padded to
// a bucket's length when the variant has buckets), and the vocoder turns
// the latent into samples, cut to the predicted duration.
//
// Holds no state between calls beyond the shared store; each call draws
// fresh noise. Safe to call from several threads when the random source is.

#include <memory>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/supertonic/supertonic3_latent_sampler.h"
#include "aurelo/tts/supertonic/supertonic3_model_store.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "aurelo/tts/supertonic/supertonic3_voice_style.h"

namespace aurelo {

class Supertonic3Synthesizer {
 public:
  struct Result {
    std::vector<float> samples;
    float duration = 0;  // seconds, after the speed factor
  };

  Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                         Supertonic3LatentSampler::RandomSource rng = Supertonic3LatentSampler::systemUniform());

  // Throws unsupportedLanguage, notInitialized when a model is not loaded,
  // inferenceFailed (stage and cause) for a failed prediction, a missing
  // output, a negative step count or an unusable duration, and
  // invalidTensorShape when a tensor's values do not fill its shape.
  Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
               int totalSteps, float speed) const;

 private:
  const AppLogger logger_{"Supertonic3Synthesizer"};
  std::shared_ptr<Supertonic3ModelStore> store_;
  Supertonic3UnicodeProcessor processor_;
  Supertonic3LatentSampler::RandomSource rng_;
};

}  // namespace aurelo
