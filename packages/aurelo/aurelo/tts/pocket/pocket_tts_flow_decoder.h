#pragma once
// PocketTtsFlowDecoder: the flow decoder of PocketTTS generation, which
// turns one transformer output into a 32-value latent from seeded noise.
// PocketTtsSynthesizer takes these operations in (PocketTtsSynthesizer::
// flowDecode); the state model decodes inside its generate function, so its
// session only draws the noise (flowNoise).
//
// Keeps nothing between calls; the SeededRNG belongs to one owner, who must
// not run two calls on it at once. A decode blocks the caller until the
// model answers; CoreML's errors pass through, a missing output throws
// PocketTTSError::processingFailed.

#include <vector>

#include "aurelo/tts/pocket/seeded_rng.h"
#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct PocketTtsFlowDecoder {
  // The 32 noise values a flow decode starts from, in 32-bit float: per
  // value two uniform draws u1 then u2, and sqrt(temperature) times
  // sqrt(-2 ln(u1 + 2^-149)) cos(6.283185 u2).
  static std::vector<float> flowNoise(SeededRNG& rng, float temperature);
  // One call of the fused flow decoder from flowNoise; advances rng by 64
  // uniform draws (and any rejections).
  static std::vector<float> flowDecode(const coreml::MLMultiArray& transformerOut, float temperature,
                                       const coreml::MLModel& model, SeededRNG& rng);
  // [1, dim] float32 holding the first dim values of source, converted by
  // its element type.
  static coreml::MLMultiArray reshapeToFlat(const coreml::MLMultiArray& source, int dim);
};

}  // namespace aurelo
