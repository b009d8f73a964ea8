#pragma once
// The LS-EEND front end. StreamingChunkQueue: a growing buffer of floats
// read in overlapping windows (a chunk plus its left and right context).
// LSEENDFeatureProvider: audio in pieces of any length and rate → samples
// at the model's rate → base-10 log-mel frames normalised by their running
// mean → one filled LSEENDInput per model chunk, with the decoder mask and
// the number of leading output frames to discard after a reset.
//
// StreamingChunkQueue is a plain value. Every public operation of the
// provider holds its lock for its whole length; emitNextChunk() hands out
// the provider's one input object, which the caller runs before asking for
// the next chunk.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/diarizer/lseend/lseend_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StreamingChunkQueue {
 public:
  // Lengths in items of `stride` floats; starts with the left context as zeros.
  StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

  int64_t stride() const { return stride_; }
  int64_t contextFloats() const { return contextFloats_; }
  int64_t chunkFloats() const { return chunkFloats_; }
  int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
  int64_t unreadFloats() const { return static_cast<int64_t>(buffer_.size()) - head_; }
  int64_t readyChunks() const;
  bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
  // Holds nothing at all (its left context counts as something).
  bool isEmpty() const { return buffer_.empty(); }

  void append(std::span<const float> values);
  void appendZeros(int64_t count);
  // One window; the read position moves by a chunk.
  std::optional<std::vector<float>> popNextChunk();
  // Every whole chunk with its context, as one span; the read position
  // moves past them.
  std::optional<std::vector<float>> popAllChunks();
  void reset();

 private:
  void makeRoom(size_t count);

  int64_t stride_;
  int64_t contextFloats_;
  int64_t chunkFloats_;
  int64_t paddedChunkFloats_;
  int64_t leftContextFloats_;
  int64_t head_ = 0;
  std::vector<float> buffer_;
};

class LSEENDFeatureProvider {
 public:
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    int64_t cmnCount;
    int64_t decoderMaskEnd;
  };

  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, const std::optional<Snapshot>& restoringFrom = std::nullopt);

  // No rate: the samples are at the model's rate already. A conversion
  // error leaves the queues as they were, and so does audio holding samples
  // that are not finite or beyond kMaxSampleMagnitude, which every intake
  // here refuses whole (LSEENDError::invalidInputSize, finite_samples.h):
  // one would spoil the running mean, and every later chunk with it.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate = std::nullopt,
                    bool eagerPreprocessing = false);
  // The whole file at the model's rate; returns the samples queued.
  int64_t enqueueAudioFile(const std::filesystem::path& url);
  // Model chunks ready as mel frames (queued audio not yet framed is not counted).
  int64_t readyChunks() const;
  // The input of the next chunk, or null. The mask cursor has moved even
  // when filling the input fails.
  LSEENDInput* emitNextChunk();
  // Pads the stream with silence so its last frames can come out, ending
  // the queued audio on a chunk boundary.
  void drainRightContextWithSilence(bool flush);

  Snapshot takeSnapshot() const;
  // Unless `keepingState`, the snapshot's state becomes the live one.
  void rollback(const Snapshot& snapshot, bool keepingState);
  void reset();

  int64_t samplesPerChunk() const { return samplesPerChunk_; }
  int64_t flushSampleCount() const { return flushSampleCount_; }
  const AudioConverter& converter() const { return converter_; }
  // Adds samples at the model's rate and frames them, as one locked step.
  void appendProcessed(std::span<const float> samples);

 private:
  void processAudioQueueLocked() REQUIRES(lock_);

  LSEENDMetadata metadata_;
  int64_t samplesPerChunk_;
  int64_t flushSampleCount_;
  std::vector<float> decoderMask_;
  AudioConverter converter_;
  mutable std::mutex lock_;
  AudioMelSpectrogram melSpectrogram_ GUARDED_BY(lock_);
  LSEENDInput input_ GUARDED_BY(lock_);
  StreamingChunkQueue melQueue_ GUARDED_BY(lock_);
  StreamingChunkQueue audioQueue_ GUARDED_BY(lock_);
  std::vector<float> cmnMean_ GUARDED_BY(lock_);
  int64_t cmnCount_ GUARDED_BY(lock_) = 0;
  int64_t decoderMaskEnd_ GUARDED_BY(lock_) = 0;
};

}  // namespace aurelo
