#pragma once
// StyleTTS2ModelStore: the CoreML models of the StyleTTS2 synthesiser: the
// eight default models, loaded together by loadIfNeeded(), and the BERT and
// diffusion-sampler models of the 64, 128 and 256 token buckets, fetched
// and loaded the first time a longer input needs them and kept until
// unload(). Each model has its own compute units; with cpuOnly every model
// runs on the CPU.
//
// Thread-safe: state is guarded by one mutex held only to read or publish
// it, never across a download or a model load. Two first requests for one
// bucket both load it and the later one is kept. Models handed out stay
// valid after unload() for whoever holds them.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StyleTTS2ModelStore {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  enum class Stage {
    textEncoder,
    bert,
    refEncoder,
    fusedDiffusionSampler,
    durationPredictor,
    fusedF0nHarSource,
    decoderPre,
    decoderUpsample,
  };
  static std::string fileName(Stage stage);
  // The compute units `stage` gets under the store's choice (buckets take
  // those of their default model).
  static coreml::MLComputeUnits computeUnits(Stage stage, coreml::MLComputeUnits chosen);

  // `directory`: the models root (absent: the synthesis cache's default).
  StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);
  StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
  StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

  // Fetches and loads the default set unless the text encoder is loaded.
  // Throws the downloader's errors, modelFileNotFound (file name) or
  // corruptedModel (file name, the load error); models loaded before a
  // failure stay.
  void loadIfNeeded();

  // A default model; notInitialized when it is not loaded.
  Model model(Stage stage) const;
  Model textEncoder() const { return model(Stage::textEncoder); }
  Model bert() const { return model(Stage::bert); }
  Model refEncoder() const { return model(Stage::refEncoder); }
  Model fusedDiffusionSampler() const { return model(Stage::fusedDiffusionSampler); }
  Model durationPredictor() const { return model(Stage::durationPredictor); }
  Model fusedF0nHarSource() const { return model(Stage::fusedF0nHarSource); }
  Model decoderPre() const { return model(Stage::decoderPre); }
  Model decoderUpsample() const { return model(Stage::decoderUpsample); }

  // The model whose token axis holds `tokenCount`: the default one up to 57
  // tokens, else its bucket's (fetched and loaded on first use). Throws
  // notInitialized, noBucketAvailable past 256, or the fetch and load errors.
  Model bertModel(int tokenCount);
  Model samplerModel(int tokenCount);

  // The first of 64, 128, 256 holding `tokenCount`; noBucketAvailable past it.
  static int resolveBucket(int tokenCount);
  std::filesystem::path repoDir() const;  // notInitialized before a load

  // Drops every model; the folder stays known.
  void unload();

  coreml::MLComputeUnits computeUnits() const { return computeUnits_; }

 private:
  Model loadModel(const std::filesystem::path& folder, const std::string& name, Stage stage) const;
  Model bucketModel(Stage stage, int tokenCount);

  const AppLogger logger_{"StyleTTS2ModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const coreml::MLComputeUnits computeUnits_;

  mutable std::mutex mutex_;
  std::map<Stage, Model> models_ GUARDED_BY(mutex_);
  std::map<int, Model> bucketBertModels_ GUARDED_BY(mutex_);
  std::map<int, Model> bucketSamplerModels_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> repoDirectory_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
