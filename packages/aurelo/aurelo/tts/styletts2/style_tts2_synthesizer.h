#pragma once
// StyleTTS2Synthesizer: one utterance through the StyleTTS2 chain: phoneme
// ids and a reference mel in, 24 kHz mono samples out. Eight models run in
// order (text encoder, BERT, reference encoder, fused diffusion sampler,
// duration predictor, fused F0/noise/harmonic source, decoder pre-stage,
// decoder upsample) with the CPU glue of StyleTTS2GlueOps between them.
//
// Holds the store, which must outlive it, and nothing else: every call
// allocates afresh, so calls from several threads may run at once.

#include <cstdint>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/styletts2/style_tts2_model_store.h"

namespace aurelo {

class StyleTTS2Synthesizer {
 public:
  explicit StyleTTS2Synthesizer(StyleTTS2ModelStore& store) : store_(store) {}

  // `referenceMel` holds 80 × referenceMelFrames values, band-major.
  // Throws StyleTTS2Error: noBucketAvailable past 256 tokens, textTooLong,
  // notInitialized for a missing model, inferenceFailed (stage, cause) and
  // invalidTensorShape when a model's outputs do not fit the chain (or no
  // token is given); the store's fetch errors pass through.
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed);

 private:
  const AppLogger logger_{"StyleTTS2Synthesizer"};
  StyleTTS2ModelStore& store_;
};

}  // namespace aurelo
