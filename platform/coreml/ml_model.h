#pragma once
// MLModel: a loaded model and its predictions.
//
// `MLModel::load` opens a compiled ML Program folder ("X.mlmodelc": model.mil,
// weights/, metadata.json), or the in-process model a test registered for that
// folder with `MLModelLoader`. A loaded model is immutable; predictions from
// any number of threads run at once, each with its own buffers. Failures throw
// MLModelError naming the model and the op or feature at fault.

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/ml_feature.h"
#include "coreml/ml_model_configuration.h"
#include "coreml/ml_model_description.h"
#include "coreml/ml_state.h"

namespace coreml {

// What runs behind an MLModel: the program executor, or a test's own model.
// Implementations must allow concurrent calls of `predict`.
class MLModelImplementation {
 public:
  virtual ~MLModelImplementation() = default;
  virtual const MLModelDescription& description() const = 0;
  virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input,
                                                     const MLPredictionOptions& options) const = 0;
  // A fresh state: by default one zero-filled array per state description.
  virtual std::shared_ptr<MLState> makeState() const;
  // A prediction that reads and updates `state`. By default a model keeps
  // no states and fails.
  virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState& state,
                                                     const MLPredictionOptions& options) const;
};

class MLModel {
 public:
  // Throws MLModelError when the folder cannot be loaded.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration = {});

  // The description `load` would give, without loading the model: for a
  // compiled program its model.mil and metadata.json are read, never its
  // weights. Throws MLModelError as `load` does.
  static MLModelDescription describe(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration = {});

  // Compiles a model package (X.mlpackage) into a compiled folder
  // (X.mlmodelc) in a private temporary location of the layer's choice and
  // returns its path; the caller may move or delete it. Throws MLModelError
  // naming the package when it cannot be compiled.
  static std::filesystem::path compileModel(const std::filesystem::path& at);

  MLModel(std::string name, MLModelConfiguration configuration,
          std::shared_ptr<const MLModelImplementation> implementation);

  const std::string& name() const noexcept { return name_; }
  const MLModelDescription& modelDescription() const { return implementation_->description(); }
  const MLModelConfiguration& configuration() const noexcept { return configuration_; }

  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options = {}) const;
  // A new state for predictions of a stateful model (zero-filled). Models
  // loaded from the same folder with different functions can share it.
  std::shared_ptr<MLState> makeState() const;
  // A prediction that reads and updates `state`; one prediction at a time
  // uses a state (others wait).
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options = {}) const;
  std::future<std::shared_ptr<MLFeatureProvider>> predictionAsync(
      std::shared_ptr<const MLFeatureProvider> input, std::shared_ptr<MLState> state,
      MLPredictionOptions options = {}) const;
  // Runs the prediction on a thread of its own; the future rethrows its failure.
  std::future<std::shared_ptr<MLFeatureProvider>> predictionAsync(
      std::shared_ptr<const MLFeatureProvider> input, MLPredictionOptions options = {}) const;
  // One output provider per input provider, in order; stops at the first failure.
  std::vector<std::shared_ptr<MLFeatureProvider>> predictions(const MLBatchProvider& inputs,
                                                              const MLPredictionOptions& options = {}) const;

 private:
  std::string name_;
  MLModelConfiguration configuration_;
  std::shared_ptr<const MLModelImplementation> implementation_;
};

// The process-wide table of in-process models, looked up by folder before any
// file is read. Tests register a model for a folder path; thread-safe.
class MLModelLoader {
 public:
  using Factory = std::function<std::shared_ptr<const MLModelImplementation>(const MLModelConfiguration&)>;

  static MLModelLoader& shared();

  // Receives one line per model loaded, naming the configuration's hints
  // (compute units, low-precision accumulation), which the CPU executor only
  // records. The engine routes it to its own log; unset, nothing is written.
  using Logger = std::function<void(const std::string&)>;
  void setLogger(Logger logger);
  void log(const std::string& line) const;

  void registerModel(const std::filesystem::path& folder, Factory factory);
  void unregisterModel(const std::filesystem::path& folder);
  // The factory for a folder, or null.
  Factory find(const std::filesystem::path& folder) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Factory> factories_;
  Logger logger_;
};

}  // namespace coreml
