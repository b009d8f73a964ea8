#pragma once
// Supertonic3LatentSampler: the Gaussian noise a chunk's flow matching
// starts from, and the mask of the frames each batch item fills.
// Pure functions; any thread (the random source is the caller's).

#include <functional>
#include <vector>

namespace aurelo {

struct Supertonic3LatentSampler {
  using RandomSource = std::function<float()>;  // uniform on [0, 1)

  struct Latent {
    std::vector<float> noisyLatent;  // (b · channels + c) · length + k
    std::vector<float> latentMask;   // bsz rows of length
    int bsz = 0;
    int channels = 0;
    int length = 0;
  };

  // The latent of the longest duration; frames past an item's own length
  // are zero. Durations must be finite and the chunk sizes positive
  // (inferenceFailed otherwise: the frame count would not be a number).
  static Latent sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize,
                                  int chunkCompress, int latentDim, const RandomSource& rng = systemUniform());
  static std::vector<float> mask(const std::vector<int>& lengths, int maxLen);

  // Uniform on [0, 1) from the system random source.
  static RandomSource systemUniform();
  // The sample count of `seconds` at `sampleRate`, truncated toward zero;
  // inferenceFailed with `stage` when it is not finite or does not fit.
  static int sampleCount(float seconds, int sampleRate, const char* stage);
};

}  // namespace aurelo
