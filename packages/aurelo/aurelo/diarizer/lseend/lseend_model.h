#pragma once
// The LS-EEND streaming diarization model: its parameter block read from
// the model file (LSEENDMetadata), the six recurrent state tensors carried
// from call to call (LSEENDState), the input of one call with the output
// backings that write the new state straight into the state arrays
// (LSEENDInput), and the loaded model with its prediction (LSEENDModel).
//
// LSEENDState copies share their arrays; copy() makes independent ones.
// LSEENDInput is used by one caller at a time. LSEENDModel serialises its
// predictions with its own lock and is otherwise immutable.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_names.h"
#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"

namespace aurelo {

struct LSEENDMetadata {
  int64_t chunkSize = 0;             // output frames per model call
  float frameDurationSeconds = 0;    // seconds per output frame
  int64_t maxSpeakers = 0;           // speaker columns of the output
  int64_t sampleRate = 0;            // audio rate of the features
  int64_t maxNspks = 0;              // speaker slots of the decoder state
  int64_t hopLength = 0;             // mel hop, samples
  int64_t winLength = 0;             // mel window, samples
  int64_t nMels = 0;
  int64_t contextSize = 0;           // mel frames of context
  int64_t subsampling = 0;           // mel frames per output frame
  int64_t convDelay = 0;             // output frames discarded after a reset
  int64_t nUnits = 0;
  int64_t nHeads = 0;
  int64_t encNLayers = 0;
  int64_t decNLayers = 0;
  int64_t convKernelSize = 0;

  // Mel frames of one model input window.
  int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two not below winLength.
  int64_t nFFT() const;
  int64_t headDim() const { return nUnits / nHeads; }

  // Every one of the sixteen keys, snake case ("chunk_size") or as the
  // field is spelled ("chunkSize"). Throws foundation::JSONError.
  static LSEENDMetadata decodeJSON(std::string_view text);
  // The field names as keys, in field order.
  std::string encodeJSON() const;

  friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

struct LSEENDState {
  // Zero-filled, aligned; the allocator's errors pass through.
  explicit LSEENDState(const LSEENDMetadata& metadata);

  std::shared_ptr<coreml::MLMultiArray> encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
  std::shared_ptr<coreml::MLMultiArray> encRetScale;   // [encNLayers, 1]
  std::shared_ptr<coreml::MLMultiArray> encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
  std::shared_ptr<coreml::MLMultiArray> cnnWindow;     // [1, nUnits, 2 x convDelay]
  std::shared_ptr<coreml::MLMultiArray> decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
  std::shared_ptr<coreml::MLMultiArray> decRetScale;   // [decNLayers, 1]

  void reset();
  // Independent arrays with the same values.
  LSEENDState copy() const;
  // The values into `other`'s arrays (same shapes).
  void copy(LSEENDState& other) const;

  std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays() const;

 private:
  LSEENDState() = default;
};

class LSEENDInput : public coreml::MLFeatureProvider {
 public:
  // A fresh zeroed state unless one is given.
  explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

  const LSEENDState& state() const { return state_; }
  // Installs `state` (its arrays become the live ones) and rebinds the
  // output backings to them.
  void setState(LSEENDState state);

  // The mask first, then the mel frames; a count other than the array's is
  // LSEENDError::invalidInputSize and that array is left as it was. No
  // warm-up count: the mask's zero entries.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<int64_t> warmupFrames = std::nullopt);
  void resetState() { state_.reset(); }

  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const { return melFeatures_; }
  const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const { return decoderMask_; }
  const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const { return outputProbs_; }
  const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

  int64_t warmupFrames = 0;  // leading output frames of the next call that are discarded

 private:
  void bindOutputBackings();

  LSEENDState state_;
  std::shared_ptr<coreml::MLMultiArray> melFeatures_;  // [1, melFrames, nMels]
  std::shared_ptr<coreml::MLMultiArray> decoderMask_;  // [chunkSize]
  std::shared_ptr<coreml::MLMultiArray> outputProbs_;  // [1, chunkSize, maxSpeakers]
  coreml::MLPredictionOptions predictionOptions_;
};

class LSEENDModel {
 public:
  // A compiled model whose creator-defined metadata holds "config", and
  // whose six state outputs have the state's shapes. Throws
  // LSEENDError::initializationFailed, the JSON and model errors unchanged.
  LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);

  // The variant's model for the step, under `cacheDirectory` (default: the
  // engine's models directory). A model folder that is missing or not
  // complete (ModelFolderCompleteness) is completed from the hub, fetching
  // only what it lacks; offline that throws DownloadError::modelMissing
  // naming the missing file. A model that fails to open is replaced by a
  // fresh fetch once (ModelFolderRepair). `progressHandler` is accepted and
  // not called.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
      ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly, const ProgressHandler& progressHandler = {});
  // Where loadFromHuggingFace looks: the repository folder plus the remote path.
  static std::filesystem::path modelLocation(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                             const std::filesystem::path& baseDirectory);

  // Runs one call; returns the probabilities of the frames after the
  // input's warm-up, frame-major (maxSpeakers per frame).
  std::vector<float> predict(LSEENDInput& input) const;

  const LSEENDMetadata& metadata() const { return metadata_; }
  const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

 private:
  LSEENDMetadata metadata_;
  std::shared_ptr<coreml::MLModel> model_;
  mutable std::mutex lock_;
};

}  // namespace aurelo
