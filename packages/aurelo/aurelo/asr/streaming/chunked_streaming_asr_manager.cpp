#include "aurelo/asr/streaming/chunked_streaming_asr_manager.h"

#include <algorithm>

#include "aurelo/asr/streaming/streaming_asr_utils.h"

namespace aurelo {

void ChunkedStreamingAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  std::lock_guard state(stateMutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// The chunk copied here is still at the front when its shift is removed:
// only code holding opMutex_ takes from the front.
void ChunkedStreamingAsrManager::decodeBufferedChunks(size_t chunkSamples, size_t shiftSamples) {
  for (;;) {
    std::vector<float> chunk;
    {
      std::lock_guard state(stateMutex_);
      if (audioBuffer_.size() < chunkSamples) return;
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + std::ptrdiff_t(chunkSamples));
    }
    decodeChunk(chunk);
    std::lock_guard state(stateMutex_);
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + std::ptrdiff_t(std::min(audioBuffer_.size(), shiftSamples)));
  }
}

}  // namespace aurelo
