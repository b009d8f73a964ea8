/*
 * Reserves the streaming buffers up front and empties them again; clearing the flat arrays keeps
 * their capacity.
 */
#include "aurelo/diarizer/sortformer/sortformer_streaming_state.h"

namespace aurelo::sortformer {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
  // Room for a full cache plus one period, so spilling before compression need not reallocate: 188
  // + 31 = 219 frames by default.
  spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * SortformerConfig::preEncoderDims));
  fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkLen) * SortformerConfig::preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo.clear();
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding.clear();
  silenceFrameCount = 0;
}

}  // namespace aurelo::sortformer
