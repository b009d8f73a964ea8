#pragma once
// StyleTTS2GlueOps: the CPU work between the StyleTTS2 models: blending the
// sampled style with the reference's, whole-frame durations from the
// duration logits, the hard token-to-frame alignment, the aligned matrix
// product, a transpose and the one-frame shift before the vocoder stages.
// Matrices are flat row-major floats (an R × C matrix holds (r, c) at
// r × C + c). Pure functions; any thread.
//
// A size that breaks a function's stated relation throws
// StyleTTS2Error::invalidTensorShape naming the function, so a model whose
// outputs do not fit the chain fails with a message instead of reading out
// of bounds.

#include <vector>

#include "coreml/ml_multi_array.h"

namespace aurelo {

struct StyleTTS2GlueOps {
  struct BlendedStyle {
    std::vector<float> ref128;  // acoustic: drives the decoder stages
    std::vector<float> s128;    // prosodic: drives duration and F0
  };
  // ref128 = alpha·sPred[0..128) + (1 − alpha)·refS[0..128), s128 likewise
  // with beta over [128..256). Both inputs hold 256 values.
  static BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                                 float beta);

  // Per token of a [1, T, C] array: the sum of the sigmoids of its C logits,
  // rounded half away from zero, at least 1. Another rank throws
  // invalidTensorShape "duration_logits".
  static std::vector<int> roundDurations(const coreml::MLMultiArray& logits);

  struct Alignment {
    std::vector<float> matrix;  // N × totalFrames, ones where a token covers a frame
    int totalFrames = 0;
  };
  // Durations must not be negative.
  static Alignment buildAlignmentMatrix(const std::vector<int>& durations);

  // features (channels × realN) · alignment (realN × totalFrames), one sgemm.
  static std::vector<float> matmulAligned(const std::vector<float>& features, int channels, int realN,
                                          const std::vector<float>& alignment, int totalFrames);

  // The cols × rows transpose of a rows × cols matrix.
  static std::vector<float> transposeLast2D(const std::vector<float>& x, int rows, int cols);

  // Each channel row moved one frame later, its first frame repeated and
  // its last dropped.
  static std::vector<float> hifiganShift(const std::vector<float>& x, int channels, int frames);
};

}  // namespace aurelo
