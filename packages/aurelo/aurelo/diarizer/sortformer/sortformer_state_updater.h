#pragma once
// SortformerStateUpdater: after each chunk, moves the chunk's core frames
// into the FIFO, spills an overflowing FIFO into the speaker cache (learning
// the mean embedding of silent frames on the way), compresses an
// overflowing cache back to its size, and splits the chunk's predictions
// into confirmed (core) and tentative (right-context) frames.
//
// Compression keeps, over all speakers together, the (frame, speaker) pairs
// that speak most clearly for their speaker, each speaker's best frames
// boosted so that every voice keeps a share, plus a few slots of the mean
// silence embedding per speaker; the new cache is grouped by speaker in
// time order.
//
// Immutable; changes only the state it is given. Every length is checked
// before the state changes: a throw (SortformerError
// insufficientPredsLength / insufficientChunkLength) leaves it as it was.

#include <cstdint>
#include <span>
#include <vector>

#include "aurelo/diarizer/sortformer/sortformer_config.h"
#include "aurelo/diarizer/sortformer/sortformer_streaming_state.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo::sortformer {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  // `chunk`: the chunk's embeddings (contexts included, frames x 512);
  // `preds`: the model's predictions (cache, FIFO, then chunk frames);
  // the contexts count output frames.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  static std::vector<float> applySigmoid(std::span<const float> values);

 private:
  void moveOverflowToCache(SortformerStreamingState& state, std::span<const float> preds, std::int64_t cacheOnEntry) const;
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                            std::span<const float> preds, std::int64_t frames) const;
  void compressCache(SortformerStreamingState& state) const;
  std::vector<float> cacheScores(const std::vector<float>& preds, std::int64_t frames) const;
  std::vector<std::int64_t> selectCacheEntries(const std::vector<float>& scores, std::int64_t frames) const;

  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace aurelo::sortformer
