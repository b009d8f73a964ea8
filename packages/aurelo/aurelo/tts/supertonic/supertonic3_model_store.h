#pragma once
// Supertonic3ModelStore: the four CoreML models of the Supertonic-3
// synthesiser (text encoder, duration predictor, vector estimator, vocoder)
// and the configuration of tts.json. loadIfNeeded() makes sure the files of
// the chosen vector-estimator variant are cached, reads tts.json and loads
// the text encoder, duration predictor, vocoder and, for the dynamic
// variants, the one vector estimator; a bucketed variant's 128, 256 and 512
// frame models are loaded one at a time, the first time a latent needs one,
// and kept until unload().
//
// Thread-safe: state is guarded by one mutex held only to read or publish
// it, never across a download or a model load (two first requests for one
// bucket both load it and the later one is kept). Models handed out stay
// valid after unload() for whoever holds them.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/supertonic/supertonic3_config.h"
#include "aurelo/tts/supertonic/supertonic3_voice.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class Supertonic3ModelStore {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  struct VectorEstimatorChoice {
    Model model;
    int paddedLength;  // the bucket for the bucketed variant, else the latent length
  };

  // `directory`: the models root (absent: the synthesis cache's default).
  Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                        Supertonic3VectorEstimator vectorEstimator);
  Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
  Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

  // Does nothing once the text encoder is loaded. Throws the downloader's
  // errors, modelFileNotFound (file name) or corruptedModel (file name, the
  // load error); models loaded before a failure stay.
  void loadIfNeeded();

  // Each throws notInitialized when its model is not loaded.
  Model textEncoder() const;
  Model durationPredictor() const;
  Model vocoder() const;

  // The vector estimator to run for `latentLength` frames and the length to
  // pad to. Bucketed: inferenceFailed "vector_estimator" past 512 frames,
  // notInitialized before a load, or the bucket's load errors.
  VectorEstimatorChoice vectorEstimator(int latentLength);

  std::filesystem::path repoDir() const;           // notInitialized before a load
  std::filesystem::path unicodeIndexerURL() const;  // notInitialized before a load
  Supertonic3Config config() const;

  // The compute units a vector estimator of `option` gets under `chosen`.
  static coreml::MLComputeUnits vectorEstimatorComputeUnits(Supertonic3VectorEstimator option,
                                                            coreml::MLComputeUnits chosen);

  // Drops every model; the folder and configuration stay.
  void unload();

 private:
  Model load(const std::filesystem::path& repoDir, const std::string& fileName,
             coreml::MLComputeUnits units) const;
  void readConfig(const std::filesystem::path& folder);

  const AppLogger logger_{"Supertonic3ModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  const Supertonic3VectorEstimator veOption_;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> repoDirectory_ GUARDED_BY(mutex_);
  Model textEncoderModel_ GUARDED_BY(mutex_);
  Model durationPredictorModel_ GUARDED_BY(mutex_);
  Model vocoderModel_ GUARDED_BY(mutex_);
  Model vectorEstimatorModel_ GUARDED_BY(mutex_);
  std::map<int, Model> bucketModels_ GUARDED_BY(mutex_);
  Supertonic3Config config_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
