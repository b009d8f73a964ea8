#pragma once
// The conditioning of one PocketTTS voice: a prompt of 1024-value rows, or
// the precomputed attention cache of a shipped voice. Immutable values.

#include <cstdint>
#include <optional>
#include <vector>

namespace aurelo {

struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    std::vector<float> cache;  // keys then values, layout [2, 1, T, 16, 64]
    std::int64_t offset = 0;   // the position the voice prompt reached
  };

  std::vector<LayerCache> layers;  // index = transformer layer
  std::int64_t cacheSeqLen = 0;    // T
};

struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;  // promptLength rows of 1024 values
  std::int64_t promptLength = 0;
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace aurelo
