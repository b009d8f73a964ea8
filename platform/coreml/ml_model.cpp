/*
 * Turns a folder path into a runnable model and forwards predictions to the implementation behind
 * it. Loading first asks the process-wide table for a factory registered under that folder, and
 * falls back to the program loader when there is none. The resulting MLModel keeps the
 * implementation through a shared pointer, which the asynchronous calls copy into their tasks. The
 * table and the logger share one mutex, held just long enough to read or change them, so factories
 * and loggers run without it.
 */
#include "coreml/ml_model.h"

#include <utility>

#include "coreml/ml_error.h"
#include "coreml/program_model.h"

namespace coreml {

std::string computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // Reached by a value that matches no case, such as 99 cast to the enum, which gives
  // "unknown(99)".
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration) {
  // The stem drops the folder's last extension, so "/models/X.mlmodelc" is named "X" in the log
  // and in errors.
  std::string name = contentsOf.stem().string();
  std::shared_ptr<const MLModelImplementation> implementation;
  if (auto factory = MLModelLoader::shared().find(contentsOf))
    implementation = factory(configuration);
  else
    implementation = loadProgramModel(contentsOf, configuration);
  // Covers both routes above; a null let through would be dereferenced by the first prediction.
  if (!implementation) throw MLModelError(MLModelErrorCode::io, "model '" + name + "': the loader gave no model");
  MLModelLoader::shared().log("Loaded model " + name + " on the CPU (compute units " + computeUnitsName(configuration.computeUnits) +
                              ", low-precision GPU accumulation " +
                              (configuration.allowLowPrecisionAccumulationOnGPU ? "allowed" : "off") + ")");
  return std::make_shared<MLModel>(name, configuration, std::move(implementation));
}

MLModelDescription MLModel::describe(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration) {
  if (auto factory = MLModelLoader::shared().find(contentsOf)) {
    // A registered model has to be built to be described. The description is returned by value, so
    // it doesn't depend on this implementation living on.
    auto implementation = factory(configuration);
    if (!implementation) throw MLModelError(MLModelErrorCode::io, "model '" + contentsOf.stem().string() + "': the loader gave no model");
    return implementation->description();
  }
  return describeProgramModel(contentsOf, configuration);
}

MLModel::MLModel(std::string name, MLModelConfiguration configuration, std::shared_ptr<const MLModelImplementation> implementation)
    : name_(std::move(name)), configuration_(std::move(configuration)), implementation_(std::move(implementation)) {}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) const {
  return implementation_->predict(input, options);
}

std::shared_ptr<MLState> MLModelImplementation::makeState() const {
  return std::make_shared<MLState>(description().stateDescriptionsByName);
}

std::shared_ptr<MLFeatureProvider> MLModelImplementation::predict(const MLFeatureProvider&, MLState&,
                                                                  const MLPredictionOptions&) const {
  throw MLModelError(MLModelErrorCode::generic, "the model takes no state");
}

std::shared_ptr<MLState> MLModel::makeState() const { return implementation_->makeState(); }

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
  return implementation_->predict(input, state, options);
}

std::future<std::shared_ptr<MLFeatureProvider>> MLModel::predictionAsync(std::shared_ptr<const MLFeatureProvider> input,
                                                                         std::shared_ptr<MLState> state,
                                                                         MLPredictionOptions options) const {
  // The task captures this pointer and not the MLModel, so the model may be destroyed while the
  // prediction is still running.
  auto implementation = implementation_;
  // The launch policy forces a separate thread instead of deferring the work to get(). The
  // destructor of a future from std::async waits for its task, so discarding the returned future
  // makes the call block until the prediction ends.
  return std::async(std::launch::async, [implementation, input = std::move(input), state = std::move(state),
                                         options = std::move(options)] {
    return implementation->predict(*input, *state, options);
  });
}

std::future<std::shared_ptr<MLFeatureProvider>> MLModel::predictionAsync(std::shared_ptr<const MLFeatureProvider> input,
                                                                         MLPredictionOptions options) const {
  auto implementation = implementation_;
  return std::async(std::launch::async, [implementation, input = std::move(input), options = std::move(options)] {
    return implementation->predict(*input, options);
  });
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(const MLBatchProvider& inputs,
                                                                     const MLPredictionOptions& options) const {
  std::vector<std::shared_ptr<MLFeatureProvider>> outputs;
  // Runs one input after another on the calling thread. The provider returned by features(k) stays
  // alive until predict returns, and an exception discards the outputs gathered so far.
  for (int64_t k = 0; k < inputs.count(); ++k) outputs.push_back(implementation_->predict(*inputs.features(k), options));
  return outputs;
}

namespace {
std::string folderKey(const std::filesystem::path& folder) {
  // Makes different spellings of a path share one key: with "/w" as the working directory,
  // "a/../X.mlmodelc" becomes "/w/X.mlmodelc". The work is on the text of the path, so the folder
  // need not exist and symbolic links are not resolved.
  return std::filesystem::absolute(folder).lexically_normal().string();
}
}  // namespace

MLModelLoader& MLModelLoader::shared() {
  // Built on first use; the language guarantees that concurrent first calls construct it once.
  static MLModelLoader loader;
  return loader;
}

void MLModelLoader::registerModel(const std::filesystem::path& folder, Factory factory) {
  std::lock_guard lock(mutex_);
  // Registering the same folder again replaces its earlier factory.
  factories_[folderKey(folder)] = std::move(factory);
}

void MLModelLoader::unregisterModel(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  factories_.erase(folderKey(folder));
}

void MLModelLoader::setLogger(Logger logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

void MLModelLoader::log(const std::string& line) const {
  Logger logger;
  {
    std::lock_guard lock(mutex_);
    // Copying also keeps this logger usable if setLogger replaces it during the call.
    logger = logger_;
  }
  // Called outside the lock: a logger may load models itself.
  if (logger) logger(line);
}

MLModelLoader::Factory MLModelLoader::find(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  auto it = factories_.find(folderKey(folder));
  // Null becomes an empty function, which tests false in load and describe. A found factory is
  // returned as a copy, so it can still be called after the lock is released or the folder is
  // unregistered.
  return it == factories_.end() ? nullptr : it->second;
}

}  // namespace coreml
