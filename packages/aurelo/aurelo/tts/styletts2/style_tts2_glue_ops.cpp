/*
 * Checks sizes, then does the arithmetic that joins one model's output to the next one's input.
 * The alignment functions form a chain: roundDurations gives frames per token,
 * buildAlignmentMatrix spreads them over a token-by-frame matrix, and matmulAligned multiplies
 * features by it, which repeats each token's column for as many frames as it lasts. No state is
 * kept between calls.
 */
#include "aurelo/tts/styletts2/style_tts2_glue_ops.h"

#include <cmath>
#include <limits>
#include <string>

#include "accelerate/linear_algebra.h"
#include "aurelo/shared/shape_text.h"
#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {
namespace {

// Demands an exact match, so a longer buffer is refused too. The stage text names the function and
// often the argument, which tells the caller which input was wrong.
void requireCount(const char* stage, size_t count, size_t expected) {
  if (count != expected)
    throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(expected) + " values", std::to_string(count));
}

}  // namespace

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                            const std::vector<float>& refS256, float alpha,
                                                            float beta) {
  // The loop reads up to index 2 * 128 - 1 = 255, which the two checks below cover only while
  // styleDim is twice refSplit. Change those constants together.
  constexpr int half = StyleTTS2Constants::refSplit;
  requireCount("blend_style.s_pred", sPred256.size(), StyleTTS2Constants::styleDim);
  requireCount("blend_style.ref_s", refS256.size(), StyleTTS2Constants::styleDim);
  // The weights are not clamped. At alpha 0.3, a predicted 2 and a reference 1 blend to 0.6 + 0.7
  // = 1.3.
  const float keepAlpha = 1 - alpha;
  const float keepBeta = 1 - beta;
  BlendedStyle out{std::vector<float>(half), std::vector<float>(half)};
  for (int i = 0; i < half; ++i) {
    out.ref128[size_t(i)] = alpha * sPred256[size_t(i)] + keepAlpha * refS256[size_t(i)];
    out.s128[size_t(i)] = beta * sPred256[size_t(half + i)] + keepBeta * refS256[size_t(half + i)];
  }
  return out;
}

std::vector<int> StyleTTS2GlueOps::roundDurations(const coreml::MLMultiArray& logits) {
  const auto& shape = logits.shape();
  // Batch item 0 is read, so an empty batch has nothing to read.
  if (shape.size() != 3 || (shape[0] < 1 && shape[1] > 0))
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", shapeText(shape));
  // Zero tokens is valid and returns an empty list; batch items after the first are ignored.
  const int64_t tokens = shape[1], classes = shape[2];
  std::vector<int> durations;
  durations.reserve(size_t(tokens));
  for (int64_t i = 0; i < tokens; ++i) {
    // Each sigmoid lies between 0 and 1, so the sum cannot exceed the class count. Four logits of
    // 0 give 4 * 0.5 = 2 frames.
    float sum = 0;
    for (int64_t j = 0; j < classes; ++j) sum += 1.0f / (1.0f + std::exp(-float(logits.value({0, i, j}))));
    // Rounding a NaN, or a sum past int's range, to int is undefined.
    if (!std::isfinite(sum) || sum >= float(std::numeric_limits<int>::max()))
      throw StyleTTS2Error::inferenceFailed("duration_predictor",
                                            "duration of token " + std::to_string(i) + " is not a usable number");
    // The floor of 1 keeps a token from vanishing: a sum of 0.2 rounds to 0 but still gets one
    // frame. The limit in the check above becomes 2^31 as a float, so any sum that passes fits an
    // int.
    durations.push_back(std::max(1, int(std::round(sum))));
  }
  return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<int>& durations) {
  int total = 0;
  for (int d : durations) {
    if (d < 0) throw StyleTTS2Error::invalidTensorShape("alignment", "durations of at least 0", std::to_string(d));
    total += d;
  }
  // The matrix starts as zeros, so the loop below writes just the ones.
  Alignment out{std::vector<float>(durations.size() * size_t(total), 0.0f), total};
  int start = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    // Durations {2, 1, 3} give 6 frames and the rows 110000, 001000, 000111; token 1 is written at
    // 1 * 6 + 2 = 8. Each frame belongs to exactly one token, and a duration of 0 leaves its row
    // all zeros.
    for (int f = start; f < start + durations[i]; ++f) out.matrix[i * size_t(total) + size_t(f)] = 1;
    start += durations[i];
  }
  return out;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, int channels, int realN,
                                                   const std::vector<float>& alignment, int totalFrames) {
  // Signs are checked before the casts, because a negative int would turn into a huge size_t.
  if (channels < 0 || realN < 0 || totalFrames < 0)
    throw StyleTTS2Error::invalidTensorShape("matmul_aligned", "non-negative sizes", "negative");
  requireCount("matmul_aligned.features", features.size(), size_t(channels) * size_t(realN));
  requireCount("matmul_aligned.alignment", alignment.size(), size_t(realN) * size_t(totalFrames));
  std::vector<float> out(size_t(channels) * size_t(totalFrames));
  // Each leading dimension is the column count of its row-major matrix: realN for features,
  // totalFrames for the alignment and the result. The 0.0f factor makes the product overwrite out
  // instead of adding to it.
  accelerate::sgemm(accelerate::Transpose::none, accelerate::Transpose::none, size_t(channels), size_t(totalFrames),
                    size_t(realN), 1.0f, features.data(), size_t(realN), alignment.data(), size_t(totalFrames), 0.0f,
                    out.data(), size_t(totalFrames));
  return out;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& x, int rows, int cols) {
  if (rows < 0 || cols < 0) throw StyleTTS2Error::invalidTensorShape("transpose", "non-negative sizes", "negative");
  requireCount("transpose", x.size(), size_t(rows) * size_t(cols));
  std::vector<float> out(x.size());
  // Element (r, c) moves to c * rows + r, so the 2 × 3 matrix {1, 2, 3, 10, 20, 30} becomes {1,
  // 10, 2, 20, 3, 30}.
  accelerate::mtrans(x.data(), out.data(), size_t(rows), size_t(cols));
  return out;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& x, int channels, int frames) {
  // Empty or negative sizes return an empty result before the count check, whatever x holds. Past
  // this line each row has a first frame to repeat.
  if (channels <= 0 || frames <= 0) return {};
  requireCount("hifigan_shift", x.size(), size_t(channels) * size_t(frames));
  std::vector<float> out(x.size());
  for (size_t c = 0; c < size_t(channels); ++c) {
    const float* row = x.data() + c * size_t(frames);
    float* shifted = out.data() + c * size_t(frames);
    shifted[0] = row[0];
    // Copies frames - 1 values, so {1, 2, 3} becomes {1, 1, 2} and a single frame stays as it is.
    // Writing to a separate buffer keeps source and target from overlapping.
    std::copy(row, row + frames - 1, shifted + 1);
  }
  return out;
}

}  // namespace aurelo
