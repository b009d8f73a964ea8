#pragma once
// Resampler: a streaming sample-rate change of interleaved float frames
// (libsoxr). Feed any number of blocks with process(), then flush() once to
// get what the filter still holds; the output is aligned with the input (the
// filter delay is removed), so n input frames give about n × ratio output
// frames in total. One caller at a time.

#include <cstddef>
#include <memory>
#include <vector>

namespace audio {

enum class ResamplerQuality {
  high,      // soxr's "high quality": the converter's ordinary setting
  veryHigh,  // soxr's "very high quality": mastering, the maximum
};

class Resampler {
 public:
  // Absent when the rates or the channel count are unusable.
  static std::unique_ptr<Resampler> make(double inputRate, double outputRate, unsigned channels,
                                         ResamplerQuality quality);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double ratio() const { return outputRate_ / inputRate_; }

  // Appends the output for `frames` more input frames to `out`.
  void process(const float* in, size_t frames, std::vector<float>& out);
  // Ends the input and appends the rest; later calls append nothing.
  void flush(std::vector<float>& out);

 private:
  Resampler(void* handle, double inputRate, double outputRate, unsigned channels);
  void drain(const float* in, size_t frames, std::vector<float>& out);

  void* handle_;
  double inputRate_;
  double outputRate_;
  unsigned channels_;
  bool flushed_ = false;
};

}  // namespace audio
