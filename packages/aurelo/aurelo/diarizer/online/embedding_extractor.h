#pragma once
// EmbeddingExtractor: one 256-value speaker embedding per mask over a
// chunk's waveform, from the embedding model ("waveform" [3, 160000] and
// "mask" [3, M] in, "embedding" out; only row 0 carries data).
//
// Short audio is repeated end to end to fill the 160,000-sample window and
// the mask's frames that cover real audio are repeated with it, so the mask
// keeps following the audio. A mask whose sum is below the activity
// threshold costs no model run and gives 256 zeros.
//
// No lock; arrays are allocated per call, so calls do not share buffers,
// but they share the model, which the caller uses from one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

class EmbeddingExtractor {
 public:
  static constexpr int64_t windowSamples = 160000;
  static constexpr int64_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<const coreml::MLModel> embeddingModel);

  // Embeddings in mask order. All masks must have one length (the mask
  // input is sized by them): DiarizerError::processingFailed otherwise.
  // Throws DiarizerError::memoryAllocationFailed, the model's error
  // unchanged (the embeddings computed so far are dropped), and
  // DiarizerError::invalidArrayBounds for an "embedding" of fewer than 256
  // values. A missing "embedding" gives 256 zeros.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  std::shared_ptr<const coreml::MLModel> wespeakerModel_;
  AppLogger logger_;
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace aurelo
