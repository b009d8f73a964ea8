/*
 * Converts PCM audio by pulling input blocks through a callback until the output buffer is full or
 * the input stops. convert first hands out what waits in pending_, then asks for a block, which
 * take mixes to the output channels and, if the rates differ, sends through the resampler back
 * into pending_. pendingOffset_ marks how many frames of pending_ are already delivered, so
 * leftovers carry over to the next convert call. Once the input has ended, ended_ stays set and
 * the converter takes no more.
 */
#include "audio/converter.h"

#include <algorithm>
#include <cmath>

namespace audio {

std::unique_ptr<Converter> Converter::make(const AudioFormat& from, const AudioFormat& to, ResamplerQuality quality) {
  if (!from.valid() || !to.valid() || to.commonFormat != CommonFormat::float32) return nullptr;
  // Channels can only be averaged to one or kept as they are; there is no rule for other mappings.
  if (to.channelCount != 1 && to.channelCount != from.channelCount) return nullptr;
  std::unique_ptr<Resampler> resampler;
  if (from.sampleRate != to.sampleRate) {
    // Mixing comes before the rate change, so the filter runs on the output's channel count:
    // stereo to mono filters one channel, not two.
    resampler = Resampler::make(from.sampleRate, to.sampleRate, to.channelCount, quality);
    if (!resampler) return nullptr;
  }
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<Converter>(new Converter(from, to, std::move(resampler)));
}

Converter::Converter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler)
    : from_(from), to_(to), resampler_(std::move(resampler)) {}

// Appends one input block to pending_ in the output's channel count and rate. Delivered frames are
// erased first so that pending_ does not grow over a long stream.
void Converter::take(const PCMBuffer& input) {
  const uint32_t frames = input.frameLength();
  const uint32_t inChannels = from_.channelCount;
  const uint32_t outChannels = to_.channelCount;
  // With a resampler the mix goes to mixed_, which is overwritten for each block; without one it
  // goes straight to the end of pending_.
  std::vector<float>& target = resampler_ ? mixed_ : pending_;
  if (!resampler_ && pendingOffset_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * outChannels));
    pendingOffset_ = 0;
  }
  if (resampler_ && inChannels == 1 && outChannels == 1 && input.floatChannelData(0)) {
    // Mono float already: straight from the buffer into the filter.
    if (pendingOffset_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_));
      pendingOffset_ = 0;
    }
    resampler_->process(input.floatChannelData(0), frames, pending_);
    return;
  }
  const size_t base = resampler_ ? 0 : target.size();
  target.resize(base + static_cast<size_t>(frames) * outChannels);
  float* out = target.data() + base;
  const float* floats = input.floatChannelData(0);
  if (outChannels == 1 && inChannels == 1 && floats) {
    std::copy(floats, floats + frames, out);
  } else if (outChannels == 1) {
    const float scale = 1.0f / static_cast<float>(inChannels);
    for (uint32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (uint32_t c = 0; c < inChannels; ++c) sum += input.sampleAt(c, i);
      out[i] = sum * scale;
    }
  } else {
    // sampleAt takes channel and frame, so this loop serves either input layout and sample type;
    // the result is interleaved.
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < outChannels; ++c) out[static_cast<size_t>(i) * outChannels + c] = input.sampleAt(c, i);
    }
  }
  if (resampler_) {
    if (pendingOffset_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * outChannels));
      pendingOffset_ = 0;
    }
    resampler_->process(mixed_.data(), frames, pending_);
  }
}

Converter::OutputStatus Converter::convert(PCMBuffer& output, const InputBlock& input, std::string& errorText) {
  if (!(output.format() == to_)) {
    errorText = "output buffer is not in the converter's output format";
    return OutputStatus::error;
  }
  const uint32_t channels = to_.channelCount;
  const uint32_t capacity = output.frameCapacity();
  uint32_t written = 0;
  output.setFrameLength(0);
  for (;;) {
    // Whole frames not yet delivered. 600 floats in two channels with an offset of 100 leave 600 /
    // 2 - 100 = 200.
    const size_t available = pending_.size() / channels - pendingOffset_;
    if (available > 0 && written < capacity) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(available, capacity - written));
      const float* from = pending_.data() + pendingOffset_ * channels;
      for (uint32_t plane = 0; plane < output.planeCount(); ++plane) {
        float* to = output.floatChannelData(plane);
        if (output.format().interleaved) {
          std::copy(from, from + static_cast<size_t>(n) * channels, to + static_cast<size_t>(written) * channels);
        } else {
          // Picks one channel out of the interleaved frames for each plane.
          for (uint32_t i = 0; i < n; ++i) to[written + i] = from[static_cast<size_t>(i) * channels + plane];
        }
      }
      written += n;
      pendingOffset_ += n;
      output.setFrameLength(written);
    }
    // Checked before ended_, so a last block that fills the output exactly returns haveData, and
    // the next call returns endOfStream with no frames.
    if (written >= capacity) return OutputStatus::haveData;
    if (ended_) return OutputStatus::endOfStream;

    // Turns the output frames still missing into input frames: with 1000 missing and a ratio of
    // 1/3 it asks for 3000. The clamp keeps the cast to 32 bits defined.
    const double ratio = resampler_ ? resampler_->ratio() : 1.0;
    const double need = std::ceil(static_cast<double>(capacity - written) / ratio);
    const auto wanted = static_cast<uint32_t>(std::clamp(need, 1.0, 4294967295.0));
    InputStatus status = InputStatus::noDataNow;
    const PCMBuffer* block = input(wanted, status);
    // Tested before the block is looked at, so the callback may return anything with endOfStream.
    // Flushing adds the filter's tail to pending_, and the loop goes round again to deliver it.
    if (status == InputStatus::endOfStream) {
      ended_ = true;
      if (pendingOffset_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * channels));
        pendingOffset_ = 0;
      }
      if (resampler_) resampler_->flush(pending_);
      continue;
    }
    // An empty block counts as no data; asking again at once could loop forever. Frames already
    // written are reported as haveData, even though the output is not full.
    if (status == InputStatus::noDataNow || !block || block->frameLength() == 0) {
      return written > 0 ? OutputStatus::haveData : OutputStatus::inputRanDry;
    }
    if (!(block->format() == from_)) {
      errorText = "input buffer " + block->format().description() + " is not in the converter's input format " +
                  from_.description();
      return OutputStatus::error;
    }
    take(*block);
  }
}

}  // namespace audio
