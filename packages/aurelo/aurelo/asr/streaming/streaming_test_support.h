#pragma once
// Helpers shared by the streaming recognisers' tests: PCM buffers of 16 kHz
// mono samples and streaming a recording in pieces.

#include <algorithm>
#include <span>
#include <vector>

#include "audio/pcm_buffer.h"

namespace aurelo::testing {

inline audio::PCMBuffer pcmBuffer(std::span<const float> samples, double rate = 16000) {
  auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(rate), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return std::move(*buffer);
}

// Calls `feed` with consecutive buffers of at most `piece` samples.
template <typename Feed>
void inPieces(const std::vector<float>& samples, size_t piece, Feed&& feed) {
  for (size_t at = 0; at < samples.size(); at += piece) {
    const size_t count = std::min(piece, samples.size() - at);
    feed(pcmBuffer(std::span<const float>(samples.data() + at, count)));
  }
}

}  // namespace aurelo::testing
