/*
 * Moves data between the encoder output, the prediction network and the joint model for single
 * decoding steps. EncoderFrameView settles the encoder's memory layout once, and its copyFrame
 * then writes one hidden vector into the caller's buffer. normalizeDecoderProjection brings the
 * prediction output into the fixed shape [1, 640, 1], and runJointPrepared runs the joint model on
 * both arrays and unpacks its answer. The view's block of gathered frames and the installed output
 * backings are kept between calls, so a view and an inference object each serve one decode at a
 * time. Unexpected shapes, types and ranges end in ASRError::processingFailed.
 */
#include "aurelo/asr/parakeet/tdt_model_inference.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <limits>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "aurelo/shared/ane_memory_utils.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kWidth = TdtDecoderState::kPredictionWidth;

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// cblas_scopy semantics: n floats, each side with its own increment.
void stridedCopy(int64_t n, const float* source, int64_t sourceStride, float* destination,
                 int64_t destinationStride) {
  if (sourceStride == 1 && destinationStride == 1) {
    // Source and destination may be the same or overlap here, which memmove allows; the strided
    // loop below copies front to back without that care.
    if (source != destination) std::memmove(destination, source, size_t(n) * sizeof(float));
    return;
  }
  for (int64_t k = 0; k < n; ++k) destination[k * destinationStride] = source[k * sourceStride];
}

// out[f * pitch + h] = in[h * stride + f] for h < rows, f < frames: four by
// four through vector registers, so each load and store moves four floats
// (the rows are far apart; the frames of a row are next to each other).
void gatherFrames(const float* in, int64_t stride, int64_t rows, int64_t frames, float* out, int64_t pitch) {
  // Shared by both loops: the vector loop leaves h at the first row it did not take. With 10 rows
  // it handles 0 to 7 and the last loop 8 and 9; without SSE the last loop does them all.
  int64_t h = 0;
#if defined(__SSE__)
  for (; h + 4 <= rows; h += 4) {
    int64_t f = 0;
    for (; f + 4 <= frames; f += 4) {
      // Unaligned loads and stores are needed because neither stride nor pitch has to be a
      // multiple of four.
      __m128 r0 = _mm_loadu_ps(in + h * stride + f), r1 = _mm_loadu_ps(in + (h + 1) * stride + f);
      __m128 r2 = _mm_loadu_ps(in + (h + 2) * stride + f), r3 = _mm_loadu_ps(in + (h + 3) * stride + f);
      // Before the transpose a register holds four frames of one row; after it, four rows of one
      // frame, which lie next to each other in the output.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(out + f * pitch + h, r0);
      _mm_storeu_ps(out + (f + 1) * pitch + h, r1);
      _mm_storeu_ps(out + (f + 2) * pitch + h, r2);
      _mm_storeu_ps(out + (f + 3) * pitch + h, r3);
    }
    // Frames left over when the count is no multiple of four: with 6 frames, numbers 4 and 5 of
    // these four rows are copied one by one.
    for (; f < frames; ++f)
      for (int64_t k = h; k < h + 4; ++k) out[f * pitch + k] = in[k * stride + f];
  }
#endif
  for (; h < rows; ++h)
    for (int64_t f = 0; f < frames; ++f) out[f * pitch + h] = in[h * stride + f];
}

// For example {1, 640, 1} gives "1x640x1"; an empty shape gives an empty string.
std::string dimensionsJoinedByX(const std::vector<int64_t>& shape) {
  std::string out;
  for (size_t k = 0; k < shape.size(); ++k) out += (k ? "x" : "") + std::to_string(shape[k]);
  return out;
}

// The single-element output `name`, checked.
std::shared_ptr<MLMultiArray> scalarOutput(const coreml::MLFeatureProvider& output,
                                           const std::string& name) {
  auto value = output.featureValue(name);
  if (!value || !value->multiArrayValue())
    throw ASRError::processingFailed("Joint decision output missing " + name);
  return value->multiArrayValue();
}

}  // namespace

// Gives the enum's number, not a name, so error messages show the type as an integer.
std::string printedDataType(MLMultiArrayDataType type) {
  return std::to_string(static_cast<int32_t>(type));
}

std::string shapeList(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t k = 0; k < shape.size(); ++k) out += (k ? ", " : "") + std::to_string(shape[k]);
  return out + "]";
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(std::move(encoderOutput)) {
  const std::vector<int64_t>& shape = array->shape();
  // The rank comes first, because the checks below index shape[0] to shape[2].
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid encoder output shape: " + shapeList(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 wins when both axes have the expected size, so a square output is read as [1, hidden,
  // time].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeList(shape) +
                                     ", expected " + std::to_string(expectedHiddenSize));
  }
  timeStride = array->strides()[size_t(timeAxis)];
  hiddenStride = array->strides()[size_t(hiddenAxis)];
  // Frames past validLength are padding and stay out of reach: 188 frames in the array with a
  // valid length of 120 give 120. A zero or negative length is caught on the next line.
  count = std::min(shape[size_t(timeAxis)], validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  // Has to precede the cast of the data pointer to float below.
  if (array->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     printedDataType(array->dataType()));
  // Our arrays never run backwards through memory; a negative stride would
  // be a layer fault, refused rather than read.
  if (timeStride < 0 || hiddenStride < 0)
    throw ASRError::processingFailed("Unsupported negative encoder stride");
  // With negative strides refused, frame 0 sits at the data pointer itself and needs no offset.
  timeBaseOffset = 0;
  basePointer = static_cast<const float*>(array->dataPointer());
}

// Writes hiddenSize floats, destinationStride apart, so the destination must have room for that
// many. In the [1, hidden, time] layout a frame's values lie a whole row apart; there a block of
// neighbouring frames is gathered at once and later calls are served from it. The block is not
// refreshed, so the encoder array must not change while the view is in use.
void EncoderFrameView::copyFrame(int64_t index, float* destination,
                                 int64_t destinationStride) const {
  if (index < 0 || index >= count)
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  const float* source = basePointer + index * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize))
    throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride))
    throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride))
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  // The block path needs the frames of a row to be adjacent, as gatherFrames steps through them by
  // one. Contiguous hidden vectors gain nothing from it, so both cases copy straight from the
  // source.
  if (hiddenStride == 1 || timeStride != 1) {
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
    return;
  }
  // Rows a cache line longer than a frame: 1024 floats apart, the rows of a
  // block would all fall in one set of the first-level cache.
  const int64_t pitch = hiddenSize + 16;
  // A negative start means that nothing has been gathered yet. Stepping back within the block, as
  // well as forward, reuses it.
  if (blockStart_ < 0 || index < blockStart_ || index >= blockStart_ + kBlockFrames) {
    // Integer division rounds down to a block boundary: if a block held 16 frames, index 37 would
    // give 32.
    blockStart_ = index / kBlockFrames * kBlockFrames;
    // The last block may be short. Its unfilled rows are never read, because index is below count.
    const int64_t frames = std::min(kBlockFrames, count - blockStart_);
    block_.resize(size_t(kBlockFrames * pitch));
    const float* first = basePointer + blockStart_ * timeStride + timeBaseOffset;
    gatherFrames(first, hiddenStride, hiddenSize, frames, block_.data(), pitch);
  }
  stridedCopy(hiddenSize, block_.data() + (index - blockStart_) * pitch, 1, destination, destinationStride);
}

// Turns the joint model's bin number into frames: with bins {0, 1, 2, 4}, index 3 gives 4. The
// sign is tested before the cast to size_t, and an index outside the list throws instead of being
// clamped.
int TdtDurationMapping::mapDurationBin(int index, const std::vector<int>& durationBins) {
  if (index < 0 || size_t(index) >= durationBins.size())
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  return durationBins[size_t(index)];
}

// Holds the arrays themselves, so new values written into them reach the next prediction without a
// new provider.
ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                       std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> ReusableJointInputProvider::featureValue(
    const std::string& featureName) const {
  if (featureName == "encoder_step") return MLFeatureValue::featureValue(encoderStep);
  if (featureName == "decoder_step") return MLFeatureValue::featureValue(decoderStep);
  // Only the two names listed by featureNames have a value.
  return std::nullopt;
}

// Runs one joint step: fills the encoder input, predicts and checks the answer. encoderDestPtr
// must point into the encoder array held by inputProvider, and the decoder array there must
// already be filled; the two unnamed parameters are not consulted, so nothing here verifies this.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int64_t timeIndex,
    const MLMultiArray& /*preparedDecoderStep*/, const coreml::MLModel& model,
    const MLMultiArray& /*encoderStep*/, float* encoderDestPtr, int64_t encoderDestStride,
    const ReusableJointInputProvider& inputProvider,
    const std::shared_ptr<MLMultiArray>& tokenIdBacking,
    const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking, bool needsTopK) {
  // Must come before the prediction, which reads this buffer through inputProvider.
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  const MLMultiArray* backings[3] = {tokenIdBacking.get(), tokenProbBacking.get(), durationBacking.get()};
  // The options are rebuilt only when one of the three arrays changes, not at every step. The size
  // test also catches options whose backings were cleared or replaced in the meantime.
  if (!std::equal(backings, backings + 3, jointBackings_) || predictionOptions.outputBackings.size() != 3) {
    predictionOptions.outputBackings = {{"token_id", tokenIdBacking},
                                        {"token_prob", tokenProbBacking},
                                        {"duration", durationBacking}};
    std::copy(backings, backings + 3, jointBackings_);
  }
  auto output = model.prediction(inputProvider, predictionOptions);
  // Values are read from the returned provider, not from the backings, so the result does not
  // depend on whether the model wrote into them.
  auto token = scalarOutput(*output, "token_id");
  auto probability = scalarOutput(*output, "token_prob");
  auto duration = scalarOutput(*output, "duration");
  // Element 0 is read just below, so an empty output has to be refused, and a longer one would
  // leave unclear which value counts.
  if (token->count() != 1 || probability->count() != 1 || duration->count() != 1)
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  TdtJointDecision decision{.token = static_cast<int>((*token)[0]),
                            .probability = static_cast<float>((*probability)[0]),
                            .durationBin = static_cast<int>((*duration)[0])};
  // Without the request both top-K fields stay absent, even if the model offers them.
  if (!needsTopK) return decision;
  decision.topKIds = extractInt32Array(*output, "top_k_ids");
  decision.topKLogits = extractFloat32Array(*output, "top_k_logits");
  // Both missing is accepted and leaves the decision without candidates; one alone is an error.
  // The lengths must agree too, since entry k of the ids belongs to entry k of the logits.
  if (decision.topKIds.has_value() != decision.topKLogits.has_value())
    throw ASRError::processingFailed(
        "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size())
    throw ASRError::processingFailed(
        "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) +
        " vs " + std::to_string(decision.topKLogits->size()));
  return decision;
}

// Copies one prediction step into [1, 640, 1], whichever of [1, 1, 640] or [1, 640, 1] the model
// returned. A given destination is overwritten and returned, so passing the joint's prepared input
// array fills it in place.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(
    const MLMultiArray& projection, std::shared_ptr<MLMultiArray> destination) {
  const std::vector<int64_t>& shape = projection.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeList(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     std::to_string(shape[0]));
  if (projection.dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     printedDataType(projection.dataType()));
  int hiddenAxis = 0;
  int timeAxis = 0;
  if (shape[2] == kWidth) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == kWidth) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     shapeList(shape));
  }
  // Only a single step fits the destination, and with a batch and time length of 1 the copy can
  // start at the data pointer without an offset.
  if (shape[size_t(timeAxis)] != 1)
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeList(shape));
  if (destination) {
    // A caller's array is never reshaped or replaced: a different type or shape throws before
    // anything is written.
    if (destination->dataType() != MLMultiArrayDataType::float32 ||
        destination->shape() != std::vector<int64_t>{1, kWidth, 1})
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                       dimensionsJoinedByX(destination->shape()));
  } else {
    destination =
        ANEMemoryUtils::createAlignedArray({1, kWidth, 1}, MLMultiArrayDataType::float32, true);
  }
  // Both strides are taken from the arrays, because the 640 values need not be adjacent on either
  // side.
  int64_t destinationStride = destination->strides()[1];
  int64_t sourceStride = projection.strides()[size_t(hiddenAxis)];
  if (!fitsInt32(destinationStride))
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride))
    throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  stridedCopy(kWidth, static_cast<const float*>(projection.dataPointer()), sourceStride,
              static_cast<float*>(destination->dataPointer()), destinationStride);
  return destination;
}

// A missing output gives nullopt, which callers can treat as optional; a present output of the
// wrong type throws. Multi-dimensional arrays are flattened in index order.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(
    const coreml::MLFeatureProvider& provider, const std::string& key) {
  auto value = provider.featureValue(key);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  const MLMultiArray& array = *value->multiArrayValue();
  if (array.dataType() != MLMultiArrayDataType::int32)
    throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                     printedDataType(array.dataType()));
  std::vector<int> out(size_t(array.count()));
  for (int64_t k = 0; k < array.count(); ++k) out[size_t(k)] = static_cast<int>(array[k]);
  return out;
}

// The same rules for floats: absent is nullopt, any type but float32 is an error, and an empty
// array gives an empty vector, not nullopt.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(
    const coreml::MLFeatureProvider& provider, const std::string& key) {
  auto value = provider.featureValue(key);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  const MLMultiArray& array = *value->multiArrayValue();
  if (array.dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                     printedDataType(array.dataType()));
  std::vector<float> out(size_t(array.count()));
  for (int64_t k = 0; k < array.count(); ++k) out[size_t(k)] = static_cast<float>(array[k]);
  return out;
}

}  // namespace aurelo
