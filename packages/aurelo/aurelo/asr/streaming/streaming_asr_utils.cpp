/*
 * Moves audio into a recogniser's sample buffer, drains what is left at the end of a stream and
 * clears the counters between streams. The buffer, token list and chunk count belong to the caller
 * and are changed in place, so the caller must serialise access to them.
 */
#include "aurelo/asr/streaming/streaming_asr_utils.h"

#include "aurelo/asr/asr_error.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo {

void StreamingAsrUtils::appendAudio(const audio::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  const auto samples = converter.isTargetFormat(buffer.format()) ? AudioConverter::extractFloatArray(buffer)
                                                                 : converter.resampleBuffer(buffer);
  // Must come before the insert: a refusal then leaves no part of the new samples behind.
  requireFiniteSamples(samples, &ASRError::processingFailed);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                         int64_t& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk) {
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<size_t>(chunkSamples > 0 ? chunkSamples : 0);
  // Only ever grows the buffer. With a chunk of 2560, 1000 samples gain 1560 zeros, while 3000
  // stay as they are and the last 440 are dropped by the clear below.
  if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
  // The span points into audioBuffer, so processChunk must not resize that buffer while using it.
  processChunk(std::span<const float>(audioBuffer.data(), chunk));
  audioBuffer.clear();
  return true;
}

std::string StreamingAsrUtils::decodeTokens(const std::vector<int>& tokens, const Tokenizer& tokenizer) {
  return Tokenizer::decode(tokens, tokenizer.vocabulary());
}

}  // namespace aurelo
