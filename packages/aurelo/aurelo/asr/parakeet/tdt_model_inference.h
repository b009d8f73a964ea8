#pragma once
// The pieces one TDT decoding step stands on: a strided view over the
// encoder output (EncoderFrameView), the duration-bin mapping, the joint
// network's reusable input, and TdtModelInference, which runs one joint step
// and checks the models' outputs.
//
// Every check fails with ASRError::processingFailed and its message; model
// errors pass through. Nothing here locks: one decoding owns its view,
// provider, backings and TdtModelInference (which rewrites the output
// backings of its one MLPredictionOptions before every prediction).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

// Read-only frames of one window's rank-3 encoder output, [1, H, T] or [1, T, H].
// A frame that lies across memory ([1, H, T]) is read through a block of
// kBlockFrames frames gathered at once (one pass over the rows instead of a
// cache line per element and frame), so that the joint steps that follow
// each other along time copy contiguous floats.
class EncoderFrameView {
 public:
  EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int64_t validLength,
                   int64_t expectedHiddenSize);

  // Copies frame `index` into `destination`, `destinationStride` floats apart.
  void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

  int64_t hiddenSize = 0;
  int64_t count = 0;  // frames that may be read
  std::shared_ptr<coreml::MLMultiArray> array;
  int timeAxis = 0;
  int hiddenAxis = 0;
  int64_t timeStride = 0;
  int64_t hiddenStride = 0;
  int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;

  static constexpr int64_t kBlockFrames = 16;

 private:
  // Frames [blockStart_, blockStart_ + kBlockFrames) frame by frame, each
  // hiddenSize floats; empty until a strided frame is read.
  mutable std::vector<float> block_;
  mutable int64_t blockStart_ = -1;
};

struct TdtDurationMapping {
  TdtDurationMapping() = delete;
  // The frames of bin `index`; fails outside [0, count).
  static int mapDurationBin(int index, const std::vector<int>& durationBins);
};

// The joint network's input: "encoder_step" and "decoder_step", wrapping the
// two arrays (not copies) so the decoder refills them in place.
class ReusableJointInputProvider : public coreml::MLFeatureProvider {
 public:
  ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                             std::shared_ptr<coreml::MLMultiArray> decoderStep);
  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  const std::shared_ptr<coreml::MLMultiArray> encoderStep;
  const std::shared_ptr<coreml::MLMultiArray> decoderStep;
};

struct TdtJointDecision {
  int token = 0;
  float probability = 0;
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds;  // present together with topKLogits, same length
  std::optional<std::vector<float>> topKLogits;
};

// A printed data type: its raw platform code.
std::string printedDataType(coreml::MLMultiArrayDataType type);
// "[1, 640, 2]".
std::string shapeList(const std::vector<int64_t>& shape);

class TdtModelInference {
 public:
  explicit TdtModelInference(coreml::MLPredictionOptions predictionOptions = {})
      : predictionOptions(std::move(predictionOptions)) {}

  // One joint step at frame `timeIndex` into preallocated [1, 1, 1] backings.
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                    const coreml::MLMultiArray& preparedDecoderStep,
                                    const coreml::MLModel& model,
                                    const coreml::MLMultiArray& encoderStep, float* encoderDestPtr,
                                    int64_t encoderDestStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                    const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                    const std::shared_ptr<coreml::MLMultiArray>& durationBacking,
                                    bool needsTopK);

  // The prediction network's "decoder" output as the joint's [1, 640, 1]
  // input, written into `destination` (or a new array when null).
  static std::shared_ptr<coreml::MLMultiArray> normalizeDecoderProjection(
      const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination);

  // The joint's options; runJointPrepared points their output backings at
  // its three arrays (rebuilt only when they change).
  coreml::MLPredictionOptions predictionOptions;

 private:
  const coreml::MLMultiArray* jointBackings_[3] = {nullptr, nullptr, nullptr};
  static std::optional<std::vector<int>> extractInt32Array(
      const coreml::MLFeatureProvider& provider, const std::string& key);
  static std::optional<std::vector<float>> extractFloat32Array(
      const coreml::MLFeatureProvider& provider, const std::string& key);
};

}  // namespace aurelo
