#pragma once
// The steps the fixed-shape recognisers (Paraformer, SenseVoice) share: the
// waveform preprocessor, encoder inputs cut to a bucket length, and reading
// rows of a [1, frames, width] score or feature array.
//
// Pure functions over immutable models; safe from any thread. Failures:
// ASRError processingFailed naming the family and the missing output; the
// model layer's errors unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aurelo/asr/fixed_shape_bundles/model_bundle.h"
#include "coreml/ml_model.h"

namespace aurelo {

// The first bucket of at least `frames`, else the last one.
int pickBucket(std::span<const int> buckets, int frames);

// "waveform" [1, N] = samples × scale; returns the "features" output.
// Samples that are not finite or beyond kMaxSampleMagnitude are refused
// first (finite_samples.h).
std::shared_ptr<coreml::MLMultiArray> runWaveformPreprocessor(const coreml::MLModel& preprocessor,
                                                              std::span<const float> audio, float scale,
                                                              const std::string& title);

// A float32 [1, bucket, width] array of zeros holding the first `frames`
// frames of `features` ([1, T, width], frame-major) at its start.
std::shared_ptr<coreml::MLMultiArray> bucketedFrames(const coreml::MLMultiArray& features, int frames, int bucket,
                                                     int width);

// An int32 [1] array.
std::shared_ptr<coreml::MLMultiArray> int32Scalar(int32_t value);

// The named multi-array output, or processingFailed with `message`.
std::shared_ptr<coreml::MLMultiArray> requiredOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                                     const std::string& message);

// Value [0, row, column] of a [1, rows, columns] array: through float32
// storage when the array is contiguous float32, else element by element.
class RowReader {
 public:
  explicit RowReader(const coreml::MLMultiArray& array);
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // The first of the largest values of row `row`.
  int argmax(int row) const;
  // The first `width` values of row `row`.
  std::vector<float> row(int row, int width) const;

 private:
  float at(int row, int column) const;

  const coreml::MLMultiArray& array_;
  const float* floats_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
};

// Pieces of `ids` joined, ids missing from the vocabulary skipped, "▁" made
// a space, white space (not line breaks) trimmed at both ends.
std::string vocabularyText(const std::vector<int64_t>& ids, const ModelBundle::Vocabulary& vocabulary);

}  // namespace aurelo
