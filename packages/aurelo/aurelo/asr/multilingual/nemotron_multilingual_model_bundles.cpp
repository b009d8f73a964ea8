/*
 * Finds or compiles model bundles on disk, chooses compute units from environment variables and
 * prepares output arrays that predictions can reuse. For a folder load the steps run in that
 * order: a path, then a configuration, then, once the model exists, its prediction options.
 * Nothing is kept between calls except a constant set of output names. The model folder, however,
 * may be shared with other loaders, so a compiled bundle is put there in a way that tolerates a
 * race.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_model_bundles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "aurelo/asr/asr_error.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

// Errors are dropped because a failed clean-up must not spoil a path that is already usable.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Matches upper-case names only; computeUnitOverride converts the value first, so "cpu_and_ne" is
// accepted.
std::optional<MLComputeUnits> computeUnitsNamed(const std::string& value) {
  if (value == "CPU" || value == "CPU_ONLY") return MLComputeUnits::cpuOnly;
  if (value == "CPU_AND_GPU") return MLComputeUnits::cpuAndGPU;
  if (value == "ALL") return MLComputeUnits::all;
  if (value == "CPU_AND_NE") return MLComputeUnits::cpuAndNeuralEngine;
  return std::nullopt;
}

}  // namespace

fs::path NemotronMultilingualModelBundles::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                             const std::string& uncompiled, const AppLogger& logger) {
  std::error_code error;
  if (fs::exists(folder / compiled, error)) return folder / compiled;
  const fs::path package = folder / uncompiled;
  if (!fs::exists(package, error))
    throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
  // For "encoder.mlmodelc" this gives the same path that was tested at the top, so the check below
  // succeeds only if another loader has finished in the meantime.
  const fs::path cachePath = folder / (fs::path(compiled).stem().string() + ".mlmodelc");
  if (fs::exists(cachePath, error)) return cachePath;

  logger.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
  const fs::path temporary = coreml::MLModel::compileModel(package);
  // Copied in under a name of our own, then renamed into place in one step:
  // a bundle another loader is reading is never replaced or removed.
  const fs::path staging = folder / ("." + cachePath.filename().string() + "." + foundation::newUUIDString());
  // The staging folder sits beside its destination, so the rename stays within one directory. A
  // copy that fails part-way never receives the final name, because the rename is skipped on
  // error.
  fs::copy(temporary, staging, fs::copy_options::recursive, error);
  if (!error) fs::rename(staging, cachePath, error);
  if (!error) {
    removeQuietly(temporary);
    return cachePath;
  }
  removeQuietly(staging);
  // Renaming onto a filled directory fails, which is how the loser of a race arrives here; it then
  // uses the winner's copy. This call does not touch error, so the warning below can still give
  // the reason for the failure.
  if (fs::exists(cachePath)) {  // another loader put its copy there first
    removeQuietly(temporary);
    return cachePath;
  }
  logger.warning("Could not cache compiled model next to .mlpackage (" + error.message() + "); using temp path.");
  // The temporary bundle is kept because it is now the one in use. With nothing stored in the
  // folder, the next load compiles again.
  return temporary;
}

MLModelConfiguration NemotronMultilingualModelBundles::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

MLModelConfiguration NemotronMultilingualModelBundles::computeUnitOverride(const std::string& name,
                                                                          const MLModelConfiguration& base,
                                                                          const AppLogger& logger) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return base;
  std::string value(raw);
  // The unsigned char parameter matters: toupper is undefined for a negative char.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  const auto units = computeUnitsNamed(value);
  if (!units) {
    logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
    return base;
  }
  // Starts from a fresh configuration, so only the compute units are set and other settings of
  // base are not carried over.
  MLModelConfiguration configuration;
  configuration.computeUnits = *units;
  logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int>(*units)));
  return configuration;
}

std::optional<coreml::MLPredictionOptions> NemotronMultilingualModelBundles::makePredictionOptions(
    const std::shared_ptr<coreml::MLModel>& model) {
  // Accepting null lets makeStreamResources call this for every model, loaded or not.
  if (!model) return std::nullopt;
  coreml::MLPredictionOptions options;
  for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
    // Loopback outputs return as inputs of a later step. A reused backing would be overwritten by
    // the next prediction while its earlier contents were still needed, so these get new arrays
    // each time.
    if (loopbackOutputNames().contains(name) || !description.multiArrayConstraint) continue;
    const auto& shape = description.multiArrayConstraint->shape;
    // A backing needs a fixed size, so a shape such as [1, 0, 640] is left to be allocated per
    // prediction.
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; })) continue;
    try {
      options.outputBackings[name] =
          std::make_shared<coreml::MLMultiArray>(shape, description.multiArrayConstraint->dataType);
    } catch (const std::exception&) {
      // An output that cannot be backed is allocated per prediction instead.
    }
  }
  if (options.outputBackings.empty()) return std::nullopt;
  return options;
}

// An output whose value is kept and fed back has to be listed here by its exact name, or
// makePredictionOptions will give it a reused array.
const std::set<std::string>& NemotronMultilingualModelBundles::loopbackOutputNames() {
  static const std::set<std::string> names{"h_out",         "c_out",         "cache_channel_out",
                                           "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

}  // namespace aurelo
