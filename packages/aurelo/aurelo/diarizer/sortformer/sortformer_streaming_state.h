#pragma once
// SortformerStreamingState: what the streaming model remembers between
// chunks (speaker cache, FIFO, running silence embedding). Flat frame-major
// float arrays. Plain value; one owner mutates it.

#include <cstdint>
#include <optional>
#include <vector>

#include "aurelo/diarizer/sortformer/sortformer_config.h"

namespace aurelo::sortformer {

struct SortformerStreamingState {
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Empties everything, the silence mean included.
  void cleanup();

  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;
};

// Outcome of one chunk's state update.
struct StreamingUpdateResult {
  StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers)
      : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

  std::int64_t confirmedFrameCount() const { return frames(confirmed); }
  std::int64_t tentativeFrameCount() const { return frames(tentative); }

  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers;

 private:
  // No speakers means no frames, not a division by zero.
  std::int64_t frames(const std::vector<float>& values) const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(values.size()) / numSpeakers : 0;
  }
};

}  // namespace aurelo::sortformer
