#pragma once
// ChunkedStreamingAsrManager: the frame of the live recognisers that decode
// fixed chunks from the front of one sample buffer (the end-of-utterance and
// the English Nemotron recognisers): their two locks, the buffer,
// appendAudio, and the loop that decodes every complete chunk. A subclass
// decodes one chunk (decodeChunk) and owns everything else.
//
// Threads: opMutex_ serialises a recogniser's operations for their whole
// length, model calls included, so no chunk is decoded twice or dropped.
// stateMutex_ guards the short state that appendAudio and the getters touch
// without waiting for a chunk: the buffer here and what a subclass marks
// GUARDED_BY(stateMutex_). Lock order: opMutex_, then stateMutex_. Samples
// are taken from the front of the buffer only with opMutex_ held;
// appendAudio only adds at the end.

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "aurelo/asr/streaming/streaming_asr_manager.h"
#include "aurelo/audio/audio_converter.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class ChunkedStreamingAsrManager : public StreamingAsrManager {
 public:
  // Converts to 16 kHz mono and buffers; decodes nothing. A buffer that
  // cannot be converted (AudioConverterError) or holds samples that are not
  // finite numbers (ASRError::processingFailed) buffers nothing.
  void appendAudio(const audio::PCMBuffer& buffer) final;

 protected:
  ChunkedStreamingAsrManager() = default;
  ChunkedStreamingAsrManager(const ChunkedStreamingAsrManager&) = delete;
  ChunkedStreamingAsrManager& operator=(const ChunkedStreamingAsrManager&) = delete;

  // While `chunkSamples` samples are buffered: decodes a copy of the first
  // `chunkSamples`, then drops the first `shiftSamples` (at most all there
  // are). A failing chunk stays at the front and its error passes on.
  void decodeBufferedChunks(size_t chunkSamples, size_t shiftSamples) REQUIRES(opMutex_);
  // Decodes one chunk of audio; called with opMutex_ held and stateMutex_ not.
  virtual void decodeChunk(std::span<const float> chunk) REQUIRES(opMutex_) = 0;

  mutable std::mutex opMutex_;
  mutable std::mutex stateMutex_;
  std::vector<float> audioBuffer_ GUARDED_BY(stateMutex_);

 private:
  const AudioConverter audioConverter_;
};

}  // namespace aurelo
