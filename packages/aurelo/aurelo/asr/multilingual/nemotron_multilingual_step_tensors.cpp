/*
 * Cuts single time frames out of rank-3 model outputs and picks the best-scoring index from joint
 * scores. Fill functions write a frame into the caller's buffer and extract functions into a new
 * array; both validate first, then share one strided copy that converts to 32-bit floats. Encoder
 * and decoder outputs are laid out as batch, features, time, and projections as batch, time,
 * features, so the two differ in the strides they walk. Just the first batch entry is read. No
 * state is kept between calls.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_step_tensors.h"

#include <cfloat>

#include "aurelo/asr/asr_error.h"
#include "aurelo/shared/shape_text.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Steps = NemotronMultilingualStepTensors;

// The element at storage offset `offset`, widened to float.
float element(const MLMultiArray& array, int64_t offset) {
  // Offsets count elements, not bytes, hence the cast before indexing. Narrowing can round: an
  // int32 of 16777217 becomes 16777216.
  const void* data = array.dataPointer();
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32:
      return static_cast<const float*>(data)[offset];
    case MLMultiArrayDataType::float16:
      return coreml::halfToFloat(static_cast<const uint16_t*>(data)[offset]);
    case MLMultiArrayDataType::float64:
      return float(static_cast<const double*>(data)[offset]);
    case MLMultiArrayDataType::int32:
      return float(static_cast<const int32_t*>(data)[offset]);
  }
  return 0;
}

// Copies `count` elements from `source` (starting at storage offset `first`,
// `step` apart) into the contiguous float32 `out`.
void copyRun(const MLMultiArray& source, int64_t first, int64_t step, int64_t count, float* out) {
  // 32-bit input is read directly, sparing the type switch for each element.
  if (source.dataType() == MLMultiArrayDataType::float32) {
    const auto* in = static_cast<const float*>(source.dataPointer()) + first;
    for (int64_t i = 0; i < count; ++i) out[i] = in[i * step];
    return;
  }
  for (int64_t i = 0; i < count; ++i) out[i] = element(source, first + i * step);
}

// The fill functions write `count` floats straight through the data pointer, so a shorter, strided
// or differently typed buffer would be overrun or filled wrongly. The buffer's rank does not
// matter.
void requireFloatBuffer(const MLMultiArray& buffer, int64_t count, const std::string& stage) {
  Steps::requireShape(buffer.dataType() == MLMultiArrayDataType::float32 && buffer.isContiguous() &&
                          buffer.count() == count,
                      stage, "step buffer", buffer, std::to_string(count) + " contiguous 32-bit floats");
}

// The rank is tested first because the later terms index the shape; `&&` stops before they could
// read past its end.
void requireFrame(const MLMultiArray& array, int64_t t, int timeAxis, const std::string& stage,
                  const std::string& name) {
  const auto& shape = array.shape();
  Steps::requireShape(shape.size() == 3 && shape[0] >= 1 && t >= 0 && t < shape[size_t(timeAxis)], stage, name, array,
                      "rank 3 holding frame " + std::to_string(t));
}

// One feature is a stride of axis 1 away from the next. In a contiguous [1, 4, 3] array the
// strides are 12, 3, 1, so frame 2 is read from offsets 2, 5, 8 and 11.
void fillEncoder(float* out, const MLMultiArray& encoded, int64_t t) {
  copyRun(encoded, t * encoded.strides()[2], encoded.strides()[1], encoded.shape()[1], out);
}

// Time is axis 1 here. In a contiguous [1, 3, 4] array frame 2 starts at 2 * 4 = 8 and is read
// from offsets 8 to 11.
void fillProj(float* out, const MLMultiArray& proj, int64_t t) {
  copyRun(proj, t * proj.strides()[1], proj.strides()[2], proj.shape()[2], out);
}

// The best of `count` elements `step` apart from storage offset `first`.
int64_t bestOf(const MLMultiArray& array, int64_t first, int64_t step, int64_t count, int64_t blank) {
  // Blank is the answer when no element wins: an empty run, or one holding just NaN or minus
  // infinity. The comparison is strict, so the first of equal scores is kept: 2, 7, 7 gives index
  // 1.
  int64_t best = blank;
  float bestValue = -FLT_MAX;
  if (array.dataType() == MLMultiArrayDataType::float32) {
    const auto* in = static_cast<const float*>(array.dataPointer()) + first;
    for (int64_t v = 0; v < count; ++v)
      if (in[v * step] > bestValue) bestValue = in[v * step], best = v;
    return best;
  }
  for (int64_t v = 0; v < count; ++v) {
    const float value = element(array, first + v * step);
    if (value > bestValue) bestValue = value, best = v;
  }
  return best;
}

}  // namespace

void NemotronMultilingualStepTensors::requireShape(bool ok, const std::string& stage, const std::string& name,
                                                   const MLMultiArray& array, const std::string& expected) {
  if (!ok) throw ASRError::processingFailed(stage + ": `" + name + "` has shape " + shapeText(array.shape()) + "; expected " + expected);
}

void NemotronMultilingualStepTensors::fillEncoderStep(MLMultiArray& buffer, const MLMultiArray& encoded, int64_t t) {
  // Comes before the buffer check, which reads the feature count from axis 1 and needs the rank
  // confirmed.
  requireFrame(encoded, t, 2, "Encoder step", "encoded");
  requireFloatBuffer(buffer, encoded.shape()[1], "Encoder step");
  fillEncoder(static_cast<float*>(buffer.dataPointer()), encoded, t);
}

void NemotronMultilingualStepTensors::fillEncoderProjStep(MLMultiArray& buffer, const MLMultiArray& encoderProj,
                                                          int64_t t) {
  requireFrame(encoderProj, t, 1, "Encoder projection step", "encoder_proj");
  requireFloatBuffer(buffer, encoderProj.shape()[2], "Encoder projection step");
  fillProj(static_cast<float*>(buffer.dataPointer()), encoderProj, t);
}

std::shared_ptr<MLMultiArray> NemotronMultilingualStepTensors::extractEncoderStep(const MLMultiArray& encoded,
                                                                                  int64_t t) {
  // Only the source needs checking, as the new array is sized from it.
  requireFrame(encoded, t, 2, "Encoder step", "encoded");
  auto step = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, encoded.shape()[1], 1},
                                             MLMultiArrayDataType::float32);
  fillEncoder(static_cast<float*>(step->dataPointer()), encoded, t);
  return step;
}

std::shared_ptr<MLMultiArray> NemotronMultilingualStepTensors::extractEncoderProjStep(const MLMultiArray& encoderProj,
                                                                                      int64_t t) {
  requireFrame(encoderProj, t, 1, "Encoder projection step", "encoder_proj");
  auto step = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, encoderProj.shape()[2]},
                                             MLMultiArrayDataType::float32);
  fillProj(static_cast<float*>(step->dataPointer()), encoderProj, t);
  return step;
}

// Takes frame 0 whatever the number of frames, since the decoder output has the encoder's layout:
// [1, 640, 1] gives a copy of the same shape.
std::shared_ptr<MLMultiArray> NemotronMultilingualStepTensors::sliceDecoderOutput(const MLMultiArray& decoderOut) {
  requireFrame(decoderOut, 0, 2, "Decoder output", "decoder_out");
  auto slice = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, decoderOut.shape()[1], 1},
                                              MLMultiArrayDataType::float32);
  fillEncoder(static_cast<float*>(slice->dataPointer()), decoderOut, 0);
  return slice;
}

int64_t NemotronMultilingualStepTensors::findMaxIndex(const MLMultiArray& scores, int64_t blank) {
  // Without gaps, storage offset and flat index are the same, so a plain scan works for any rank.
  if (scores.isContiguous()) return bestOf(scores, 0, 1, scores.count(), blank);
  int64_t best = blank;
  float bestValue = -FLT_MAX;
  // With gaps, each flat index is mapped to its storage offset; the result is still the flat
  // index, under the same tie and blank rules.
  for (int64_t v = 0; v < scores.count(); ++v) {
    const float value = element(scores, scores.storageOffset(v));
    if (value > bestValue) bestValue = value, best = v;
  }
  return best;
}

int64_t NemotronMultilingualStepTensors::findRowMaxIndex(const MLMultiArray& scores, int64_t row, int64_t blank) {
  const auto& shape = scores.shape();
  requireShape(shape.size() == 4 && shape[0] >= 1 && shape[2] >= 1 && row >= 0 && row < shape[1], "Speculative scan",
               "logits", scores, "[1, rows, 1, vocabulary] holding row " + std::to_string(row));
  // The index returned counts from the start of the row. For contiguous [1, 4, 1, 100] scores, row
  // 2 covers offsets 200 to 299 and the result lies between 0 and 99, or is `blank`.
  return bestOf(scores, row * scores.strides()[1], scores.strides()[3], shape[3], blank);
}

}  // namespace aurelo
