#pragma once
// StreamingAsrUtils: helpers for the sample buffer of a streaming
// recogniser. Stateless; each call touches only what it is given.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/audio/audio_converter.h"

namespace aurelo {

struct StreamingAsrUtils {
  // Appends the buffer's samples in the converter's target format; a
  // conversion error passes through and leaves audioBuffer as it was, and
  // samples that are not finite or beyond kMaxSampleMagnitude are refused
  // the same way (ASRError::processingFailed, finite_samples.h).
  static void appendAudio(const audio::PCMBuffer& buffer, const AudioConverter& converter,
                          std::vector<float>& audioBuffer);
  static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                               int64_t& processedChunks);
  // Hands the first chunkSamples samples (zero-padded when fewer are
  // buffered) to processChunk once, then empties the buffer. False without
  // calling it when nothing is buffered. When processChunk throws, the error
  // passes on and the buffer keeps its padded content.
  static bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                    const std::function<void(std::span<const float>)>& processChunk);
  static std::string decodeTokens(const std::vector<int>& tokens, const Tokenizer& tokenizer);
};

}  // namespace aurelo
