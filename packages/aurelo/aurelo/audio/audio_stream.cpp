/*
 * Cuts live audio into chunks from a linear buffer that is shifted down as samples are forgotten.
 * A write converts its input, stores it under the exclusive lock, then takes finished chunks one
 * by one and calls the callback with no lock held. writeIndex_ counts the valid samples at the
 * front of buffer_, bufferStartTime_ is the time of buffer_[0], and temporaryChunkSize_ is the
 * length the next chunk needs; they have to stay consistent with each other under mutex_.
 */
#include "aurelo/audio/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace aurelo {
namespace {

// Products with the rate beyond this are not sample counts: refuse them
// rather than let the rounding overflow.
constexpr double kLargestSampleCount = 9.0e18;

std::optional<int64_t> rnd(double x) {
  if (!std::isfinite(x) || std::fabs(x) > kLargestSampleCount) return std::nullopt;
  return static_cast<int64_t>(std::llround(x));  // halves away from zero
}

int64_t roundedOrThrow(double x, AudioStreamError::Case failure) {
  auto value = rnd(x);
  if (!value) throw AudioStreamError(failure);
  return *value;
}

}  // namespace

std::string AudioStreamError::description() const {
  return "The operation couldn’t be completed. (Aurelo.AudioStreamError error " +
         std::to_string(static_cast<int>(case_)) + ".)";
}

// A skip that cannot be rounded becomes 0 here instead of throwing, so the duration is judged
// first and the body reports the skip in its turn. The skip size reads chunkSkip_, which must stay
// declared before it.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundedOrThrow(chunkDuration * sampleRate, AudioStreamError::Case::invalidChunkDuration)),
      skipSize_(rnd(chunkSkip_ * sampleRate).value_or(0)),
      chunkingStrategy_(chunkingStrategy),
      converter_(audio::AudioFormat::float32Mono(sampleRate), false) {
  if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
  // A skip of 0 would leave the same chunk ready for ever, and the delivery loop would not end;
  // one above the chunk could push writeIndex_ below 0 when a chunk is taken.
  if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
  const int64_t length = roundedOrThrow(sampleRate * bufferCapacitySeconds.value_or(chunkDuration + chunkSkip_),
                                        AudioStreamError::Case::bufferTooSmall);
  if (length < chunkSize_) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
  std::unique_lock lock(mutex_);
  buffer_.assign(static_cast<size_t>(length), 0.0f);
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The overlap counts as already written zeros. With a 1 s chunk, a 0.5 s skip and start time
      // 10, the buffer begins at 9.5 with 8000 zeros at 16 kHz, so 8000 real samples complete the
      // first chunk.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) {
  auto shared = std::make_shared<const Callback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callback_ = std::move(shared);
}

void AudioStream::bind(std::optional<TaskPriority>, std::function<void(std::vector<float>, double)> task) {
  auto shared = std::make_shared<std::function<void(std::vector<float>, double)>>(std::move(task));
  bind(Callback([shared](const std::vector<float>& samples, double time) {
    std::thread([shared, samples, time] {
      try {
        (*shared)(samples, time);
      } catch (...) {
        // A detached task's failure has no caller to reach.
      }
    }).detach();
  }));
}

// A writer that fetched the callback earlier holds its own reference, so a call may still follow
// after this returns.
void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_.reset();
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
  std::shared_lock lock(mutex_);
  return callback_;
}

void AudioStream::write(const std::vector<float>& samples, std::optional<double> atTime) {
  writeContiguousSamples(samples.data(), static_cast<int64_t>(samples.size()), atTime);
}

void AudioStream::write(const audio::PCMBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.isTargetFormat(buffer.format())
                                         ? AudioConverter::extractFloatArray(buffer)
                                         : converter_.convertBuffer(buffer, converter_.targetFormat());
  writeContiguousSamples(samples.data(), static_cast<int64_t>(samples.size()), atTime);
}

void AudioStream::write(const audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
  writeContiguousSamples(samples.data(), static_cast<int64_t>(samples.size()), atTime);
}

void AudioStream::writeContiguousSamples(const float* samples, int64_t count, std::optional<double> atTime) {
  if (count <= 0) return;
  store(samples, count, atTime);
  auto callback = currentCallback();
  if (!callback) return;
  // One write can complete several chunks. Each is removed before its call, so if the callback
  // throws, that chunk is gone while later ones stay stored. Fetching the callback again lets a
  // bind or unbind made inside it take effect for the next chunk.
  while (hasNewChunk()) {
    auto chunk = takeChunk();
    if (!chunk) break;  // another writer or poller took it first
    (*callback)(chunk->chunk, chunk->chunkStartTime);
    callback = currentCallback();
    if (!callback) break;
  }
}

void AudioStream::store(const float* samples, int64_t n, std::optional<double> atTime) {
  std::unique_lock lock(mutex_);
  // What to keep on overflow: as much as fits for fixed skips, just the next chunk's length for
  // the most recent audio.
  const int64_t target = chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip
                             ? static_cast<int64_t>(buffer_.size())
                             : temporaryChunkSize_;
  const auto start = rnd(bufferStartTime_ * sampleRate_);
  const auto requested = atTime ? rnd(sampleRate_ * *atTime) : std::nullopt;
  if (start && requested) {
    // The stamp names the end of the written samples. With start 0, 4000 stored and 4000 new, the
    // expected end is 8000; a stamp of 0.6 s at 16 kHz means 9600 and inserts 1600 zeros, one of
    // 0.4 s means 6400 and steps back to index 2400.
    const int64_t expectedEnd = *start + writeIndex_ + n;
    const int64_t d = *requested - expectedEnd;
    if (d > 0) {
      // Samples that alone overflow the kept region leave no room for silence.
      if (n <= target) appendZeros(d, n, target);
    } else if (d < 0) {
      writeIndex_ += d;
      if (writeIndex_ < 0) {
        bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
        writeIndex_ = 0;
      }
    }
  }
  append(samples, n, target);
}

void AudioStream::append(const float* samples, int64_t n, int64_t target) {
  const int64_t m = prepareToAppendAndReturnNumAdded(n, static_cast<int64_t>(buffer_.size()), target);
  if (m <= 0) return;
  std::memcpy(buffer_.data() + writeIndex_, samples + (n - m), static_cast<size_t>(m) * sizeof(float));
  writeIndex_ += m;
}

void AudioStream::appendZeros(int64_t z, int64_t n, int64_t target) {
  // Both limits are lowered by n so that the samples that follow the silence fit without a second
  // shift.
  const int64_t m = prepareToAppendAndReturnNumAdded(z, static_cast<int64_t>(buffer_.size()) - n, target - n);
  if (m <= 0) return;
  std::fill_n(buffer_.begin() + writeIndex_, m, 0.0f);
  writeIndex_ += m;
}

// Makes room for count values and returns how many to write at writeIndex_. Adding 48000 to an
// empty buffer of 24000 with shiftTo 16000 forgets 32000, which puts writeIndex_ at -32000; the
// result is 16000 and the index returns to 0.
int64_t AudioStream::prepareToAppendAndReturnNumAdded(int64_t count, int64_t cap, int64_t shiftTo) {
  int64_t end = writeIndex_ + count;
  if (end > cap) {
    forgetOldest(end - shiftTo);
    end = shiftTo;
  }
  if (end == 0) {
    writeIndex_ = 0;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  const int64_t added = count + writeIndex_;
  writeIndex_ = 0;
  return added;
}

// k may exceed writeIndex_: the index then goes negative and counts incoming samples to leave out,
// until prepareToAppendAndReturnNumAdded resets it. The start time moves by the whole k either
// way.
void AudioStream::forgetOldest(int64_t k) {
  if (k < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + k, static_cast<size_t>(writeIndex_ - k) * sizeof(float));
  }
  writeIndex_ -= k;
  bufferStartTime_ += static_cast<double>(k) / sampleRate_;
}

std::optional<AudioChunk> AudioStream::takeChunk() {
  std::unique_lock lock(mutex_);
  const int64_t w = writeIndex_;
  const int64_t k = temporaryChunkSize_;
  // Tested again under the exclusive lock, since another thread may have taken the chunk after
  // hasNewChunk answered.
  if (w < k) return std::nullopt;
  AudioChunk taken;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    taken.chunk.assign(buffer_.begin(), buffer_.begin() + k);
    taken.chunkStartTime = bufferStartTime_;
    if (k == chunkSize_) {
      forgetOldest(skipSize_);
    } else {
      // While ramping up nothing is forgotten: the next chunk starts at the same sample and is one
      // skip longer, up to the full size, such as 8000 and then 16000.
      temporaryChunkSize_ = std::min(chunkSize_, k + skipSize_);
    }
  } else {
    taken.chunk.assign(buffer_.begin() + (w - k), buffer_.begin() + w);
    taken.chunkStartTime = bufferStartTime_ + static_cast<double>(w - k) / sampleRate_;
    if (k == chunkSize_) {
      // Keeps the chunk's last k - skipSize_ samples as overlap; samples from before the chunk are
      // dropped with the rest.
      forgetOldest(w - (k - skipSize_));
    } else {
      temporaryChunkSize_ = std::min(chunkSize_, k + skipSize_);
    }
  }
  return taken;
}

std::optional<AudioChunk> AudioStream::readChunkIfAvailable() {
  if (!hasNewChunk()) return std::nullopt;
  return takeChunk();
}

}  // namespace aurelo
