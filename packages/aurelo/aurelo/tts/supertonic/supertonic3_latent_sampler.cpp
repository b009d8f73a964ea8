/*
 * Turns durations in seconds into a block of Gaussian noise and a matching mask. sampleNoisyLatent
 * sizes the block by the longest duration, fills it from the random source, then uses each item's
 * own frame count to build the mask and to zero the noise past its end. Both uses go through
 * sampleCount and frames, so block size and item lengths are rounded alike.
 */
#include "aurelo/tts/supertonic/supertonic3_latent_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

// In 64 bits: a count near the top of int plus a chunk would overflow.
int frames(int samples, int chunkSize) {
  // Rounds up, so a partly filled last chunk still gets a frame: 10 samples in chunks of 4 give
  // (10 + 3) / 4 = 3.
  return samples == 0 ? 0 : int((std::int64_t(samples) + chunkSize - 1) / chunkSize);
}

}  // namespace

int Supertonic3LatentSampler::sampleCount(float seconds, int sampleRate, const char* stage) {
  // The count is the single-precision product; the range check must look at
  // that same value, since a double product just below 2^31 can round up to
  // 2^31 in float, and converting a value outside int's range is undefined.
  const float product = seconds * float(sampleRate);
  if (!std::isfinite(product) || double(product) >= double(std::numeric_limits<int>::max()) ||
      double(product) <= double(std::numeric_limits<int>::min())) {
    throw Supertonic3Error::inferenceFailed(stage, "sample count of " + foundation::formatFloat(seconds) +
                                                       " s at " + std::to_string(sampleRate) +
                                                       " Hz is out of range");
  }
  return static_cast<int>(product);
}

Supertonic3LatentSampler::RandomSource Supertonic3LatentSampler::systemUniform() {
  struct Source {
    std::mutex mutex;
    std::mt19937 engine{std::random_device{}()};
  };
  // A mutex cannot be copied but a std::function target must be, so the state sits behind a shared
  // pointer.
  auto source = std::make_shared<Source>();
  // Shared by every copy of the function, so calls from several threads are serialised.
  return [source] {
    std::lock_guard lock(source->mutex);
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(source->engine);
  };
}

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int>& lengths, int maxLen) {
  // Starts at zero and writes ones from the front of each row: lengths {2, 4} with maxLen 4 give 1
  // 1 0 0, 1 1 1 1.
  std::vector<float> out(lengths.size() * size_t(std::max(maxLen, 0)), 0.0f);
  for (size_t b = 0; b < lengths.size(); ++b)
    std::fill_n(out.begin() + std::ptrdiff_t(b * size_t(maxLen)), std::clamp(lengths[b], 0, maxLen), 1.0f);
  return out;
}

Supertonic3LatentSampler::Latent Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations,
                                                                             int sampleRate, int baseChunkSize,
                                                                             int chunkCompress, int latentDim,
                                                                             const RandomSource& rng) {
  if (baseChunkSize <= 0 || chunkCompress <= 0 || latentDim <= 0)
    throw Supertonic3Error::inferenceFailed("vector_estimator", "latent geometry must be positive");
  Latent latent;
  latent.bsz = int(durations.size());
  const float maxDuration = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
  const int chunkSize = baseChunkSize * chunkCompress;
  latent.channels = latentDim * chunkCompress;
  latent.length = frames(sampleCount(maxDuration, sampleRate, "duration_predictor"), chunkSize);
  const size_t L = size_t(latent.length), C = size_t(latent.channels);
  latent.noisyLatent.resize(size_t(latent.bsz) * C * L);
  for (float& value : latent.noisyLatent) {
    // Two statements fix the order of the draws; within one expression it would be unspecified,
    // and a repeatable source could give different noise.
    const float u1 = rng();
    const float u2 = rng();
    // Box-Muller transform: two uniform draws make one normal value. Raising u1 to at least 0.0001
    // keeps the logarithm finite at 0 and limits the result to about 4.29 either way.
    value = std::cos(u2 * 6.283185f) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
  }
  std::vector<int> lengths;
  // Checks each duration again, not just the longest: in {1, NaN} max_element settles on 1, and
  // the NaN is refused only here.
  for (float d : durations) lengths.push_back(frames(sampleCount(d, sampleRate, "duration_predictor"), chunkSize));
  latent.latentMask = mask(lengths, latent.length);
  for (size_t b = 0; b < lengths.size(); ++b)
    for (size_t c = 0; c < C; ++c)
      for (size_t k = size_t(std::max(lengths[b], 0)); k < L; ++k) latent.noisyLatent[(b * C + c) * L + k] = 0.0f;
  return latent;
}

}  // namespace aurelo
