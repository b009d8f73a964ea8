/*
 * Prepares model input and reads model output for recognisers whose encoder takes a fixed number
 * of frames. Samples go through the preprocessor model, the frame count picks a bucket, and the
 * features are copied to the front of an array of that length. Scores are read through a
 * RowReader, whose argmax picks one column of a row, and vocabularyText turns a list of ids into
 * text. The functions share no state; a RowReader only refers to the array it was given.
 */
#include "aurelo/asr/fixed_shape_bundles/frame_features.h"

#include <algorithm>
#include <cstring>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/shared/finite_samples.h"
#include "foundation/text_trimming.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

int pickBucket(std::span<const int> buckets, int frames) {
  // The list must be non-empty and ascending for the first fit to be the tightest: with 100, 200
  // and 400, 150 frames give 200, while 900 give 400, fewer than asked for.
  for (const int bucket : buckets)
    if (bucket >= frames) return bucket;
  return buckets.back();
}

std::shared_ptr<MLMultiArray> runWaveformPreprocessor(const coreml::MLModel& preprocessor, std::span<const float> audio,
                                                      float scale, const std::string& title) {
  requireFiniteSamples(audio, &ASRError::processingFailed);
  auto waveform = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, static_cast<int64_t>(audio.size())},
                                                 MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(waveform->dataPointer());
  for (size_t i = 0; i < audio.size(); ++i) out[i] = audio[i] * scale;
  const coreml::MLDictionaryFeatureProvider input({{"waveform", coreml::MLFeatureValue::featureValue(waveform)}});
  return requiredOutput(*preprocessor.prediction(input), "features", title + " preprocessor produced no `features`");
}

std::shared_ptr<MLMultiArray> bucketedFrames(const MLMultiArray& features, int frames, int bucket, int width) {
  auto speech = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, bucket, width}, MLMultiArrayDataType::float32);
  // Bounded by what `features` holds, so a frame count above T copies fewer values instead of
  // reading past its end.
  const size_t count = std::min(static_cast<size_t>(frames) * static_cast<size_t>(width),
                                static_cast<size_t>(features.count()));
  auto* out = static_cast<float*>(speech->dataPointer());
  if (features.dataType() == MLMultiArrayDataType::float32 && features.isContiguous()) {
    std::memcpy(out, features.dataPointer(), count * sizeof(float));
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(features[static_cast<int64_t>(i)]);
  }
  return speech;
}

std::shared_ptr<MLMultiArray> int32Scalar(int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
  *static_cast<int32_t*>(array->dataPointer()) = value;
  return array;
}

std::shared_ptr<MLMultiArray> requiredOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                             const std::string& message) {
  const auto value = output.featureValue(name);
  // An output that exists but holds no array is refused like a missing one.
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(message);
  return value->multiArrayValue();
}

// Only a reference is kept, so the array must outlive the reader. A shape with too few dimensions
// leaves rows or columns at 0.
RowReader::RowReader(const MLMultiArray& array) : array_(array) {
  const auto& shape = array.shape();
  rows_ = shape.size() >= 2 ? static_cast<int>(shape[1]) : 0;
  columns_ = shape.size() >= 3 ? static_cast<int>(shape[2]) : 0;
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous())
    floats_ = static_cast<const float*>(array.dataPointer());
}

float RowReader::at(int row, int column) const {
  if (floats_) return floats_[static_cast<size_t>(row) * static_cast<size_t>(columns_) + static_cast<size_t>(column)];
  return static_cast<float>(array_.value({0, row, column}));
}

int RowReader::argmax(int row) const {
  int best = 0;
  // Without columns the loop does not run and the answer is 0, the same as a win for column 0.
  float bestValue = columns_ > 0 ? at(row, 0) : 0;
  for (int v = 1; v < columns_; ++v) {
    const float value = at(row, v);
    if (value > bestValue) {
      best = v;
      bestValue = value;
    }
  }
  return best;
}

std::vector<float> RowReader::row(int row, int width) const {
  std::vector<float> values(static_cast<size_t>(width));
  for (int d = 0; d < width; ++d) values[static_cast<size_t>(d)] = at(row, d);
  return values;
}

std::string vocabularyText(const std::vector<int64_t>& ids, const ModelBundle::Vocabulary& vocabulary) {
  std::string text;
  for (const int64_t id : ids)
    if (const auto entry = vocabulary.find(id); entry != vocabulary.end()) text += entry->second;
  // Markers are replaced after joining and the trim comes last, so "▁he", "llo", "▁you" give
  // "hello you" with no space in front.
  return foundation::trimmingWhitespace(spacedWordBoundaries(text));
}

}  // namespace aurelo
