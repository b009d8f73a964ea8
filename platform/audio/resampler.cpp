#include "audio/resampler.h"

#include "audio/format.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace audio {

std::unique_ptr<Resampler> Resampler::make(double inputRate, double outputRate, unsigned channels,
                                           ResamplerQuality quality) {
  if (!sampleRateInRange(inputRate) || !sampleRateInRange(outputRate) || channels == 0) {
    return nullptr;
  }
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(quality == ResamplerQuality::veryHigh ? SOXR_VHQ : SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t handle = soxr_create(inputRate, outputRate, channels, &error, &io, &q, &runtime);
  if (error || !handle) {
    if (handle) soxr_delete(handle);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(handle, inputRate, outputRate, channels));
}

Resampler::Resampler(void* handle, double inputRate, double outputRate, unsigned channels)
    : handle_(handle), inputRate_(inputRate), outputRate_(outputRate), channels_(channels) {}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(handle_)); }

void Resampler::drain(const float* in, size_t frames, std::vector<float>& out) {
  auto* s = static_cast<soxr_t>(handle_);
  // Room for this block's share plus the filter's tail; loop until soxr has
  // taken all input and produced less than the room it had.
  const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio())) + 1024;
  size_t consumed = 0;
  for (;;) {
    const size_t start = out.size();
    out.resize(start + room * channels_);
    size_t used = 0, produced = 0;
    const float* input = in ? in + consumed * channels_ : nullptr;
    soxr_error_t error = soxr_process(s, input, in ? frames - consumed : 0, in ? &used : nullptr,
                                      out.data() + start, room, &produced);
    out.resize(start + produced * channels_);
    consumed += used;
    if (error) return;
    if (in ? (consumed >= frames && produced < room) : produced == 0) return;
  }
}

void Resampler::process(const float* in, size_t frames, std::vector<float>& out) {
  if (flushed_ || frames == 0) return;
  // soxr buffers all it is given; feeding a long recording at once would copy
  // it whole into its queue, so it gets cache-sized blocks instead.
  constexpr size_t kBlockFrames = 16384;
  out.reserve(out.size() + static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio())) * channels_ + 1024);
  for (size_t at = 0; at < frames; at += kBlockFrames) {
    drain(in + at * channels_, std::min(kBlockFrames, frames - at), out);
  }
}

void Resampler::flush(std::vector<float>& out) {
  if (flushed_) return;
  flushed_ = true;
  drain(nullptr, 0, out);
}

}  // namespace audio
