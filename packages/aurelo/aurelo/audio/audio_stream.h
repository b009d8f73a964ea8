#pragma once
// AudioStream: turns an irregular flow of live audio (buffers of any size,
// format and timing) into fixed-length, possibly overlapping chunks of mono
// float samples at one rate, each with the time of its first sample.
//
// Writers push samples, PCM buffers or sample buffers; each write is
// converted, stored in a bounded buffer (optionally aligned to a time stamp:
// gaps become silence, overlaps overwrite) and every chunk that became
// complete goes to the bound callback at once, on the writer's thread and
// outside the stream's lock, so the callback may bind, unbind or read. Without
// a callback a consumer polls readChunkIfAvailable().
//
// Thread-safe: all mutable state sits behind one reader/writer lock; shared
// reads (is a chunk ready, which callback) run in parallel, every mutation
// runs alone. A chunk is taken exactly once, and never before it is complete,
// however many writers and pollers there are.

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "audio/pcm_buffer.h"
#include "audio/sample_buffer.h"
#include "aurelo/audio/audio_converter.h"
#include "foundation/error.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public foundation::Error {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  // The platform's generic text for an error without a description of its own.
  std::string description() const override;
  std::string domain() const override { return "Aurelo.AudioStreamError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  Case case_;
};

// How urgently a detached chunk task should run; advisory only here.
enum class TaskPriority { background, utility, medium, userInitiated, high };

struct AudioChunk {
  std::vector<float> chunk;
  double chunkStartTime;
};

class AudioStream {
 public:
  using Callback = std::function<void(const std::vector<float>& samples, double chunkStartTime)>;

  // Throws AudioStreamError: invalidChunkDuration (chunk below one sample),
  // invalidChunkSkip (skip below one sample or above the chunk),
  // bufferTooSmall (capacity below one chunk), tested in that order.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
              double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  int64_t chunkSize() const { return chunkSize_; }
  int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  int64_t capacity() const { return static_cast<int64_t>(buffer_.size()); }
  bool hasNewChunk() const;

  void bind(Callback callback);
  // A callback that receives each chunk as another growable collection.
  template <class Collection, class F>
  void bind(F receiver) {
    bind(Callback([receiver = std::move(receiver)](const std::vector<float>& samples, double time) {
      receiver(Collection(samples.begin(), samples.end()), time);
    }));
  }
  // Runs `task` for every chunk on a detached thread of its own; the writer
  // does not wait, and the tasks are not ordered among themselves. A task's
  // error has no one to go to and is dropped.
  void bind(std::optional<TaskPriority> priority, std::function<void(std::vector<float>, double)> task);
  void unbind();

  // Converts, stores and delivers. Throws the conversion errors (before
  // anything is stored) and whatever the callback throws.
  void write(const std::vector<float>& samples, std::optional<double> atTime = std::nullopt);
  template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_value_t<R>, float>
  void write(const R& samples, std::optional<double> atTime = std::nullopt) {
    if constexpr (std::ranges::contiguous_range<R> &&
                  std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, float>) {
      writeContiguousSamples(std::ranges::data(samples), static_cast<int64_t>(std::ranges::size(samples)), atTime);
    } else {
      std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
      writeContiguousSamples(copy.data(), static_cast<int64_t>(copy.size()), atTime);
    }
  }
  void write(const audio::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  std::optional<AudioChunk> readChunkIfAvailable();
  // Calls `f(chunk as Collection, start time)` when a chunk is ready.
  template <class Collection, class F>
  auto withChunkIfAvailable(F f) -> std::optional<decltype(f(std::declval<Collection>(), 0.0))> {
    auto taken = readChunkIfAvailable();
    if (!taken) return std::nullopt;
    return f(Collection(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime);
  }

 private:
  void writeContiguousSamples(const float* samples, int64_t count, std::optional<double> atTime);
  void store(const float* samples, int64_t count, std::optional<double> atTime);
  void append(const float* samples, int64_t count, int64_t target) REQUIRES(mutex_);
  void appendZeros(int64_t count, int64_t beforeAdding, int64_t target) REQUIRES(mutex_);
  int64_t prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt, int64_t shiftWriteIndexTo)
      REQUIRES(mutex_);
  void forgetOldest(int64_t count) REQUIRES(mutex_);
  std::optional<AudioChunk> takeChunk();
  std::shared_ptr<const Callback> currentCallback() const;

  // Constant after construction.
  const double sampleRate_;
  const double chunkDuration_;
  const double chunkSkip_;
  const int64_t chunkSize_;
  const int64_t skipSize_;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  const AudioConverter converter_;

  mutable std::shared_mutex mutex_;
  int64_t writeIndex_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<const Callback> callback_ GUARDED_BY(mutex_);
  int64_t temporaryChunkSize_ GUARDED_BY(mutex_) = 0;
  double bufferStartTime_ GUARDED_BY(mutex_) = 0;
  std::vector<float> buffer_ GUARDED_BY(mutex_);  // length fixed at construction
};

}  // namespace aurelo
