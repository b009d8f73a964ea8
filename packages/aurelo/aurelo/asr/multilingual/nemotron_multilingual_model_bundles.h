#pragma once
// Services the multilingual recogniser's model loaders share: finding the
// loadable form of one model in a variant folder (the compiled bundle, or a
// package compiled once and kept beside it), the configuration a loader
// takes when given none, compute units chosen per model by environment
// variables, and prediction options whose output arrays are allocated once
// and written by every prediction.
//
// Stateless apart from the files they write; safe from any thread. Two
// recognisers compiling the same package at once each move their copy in
// under a name of their own and rename it into place, and the one that finds
// a bundle already there uses it, so neither removes the other's bundle.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

struct NemotronMultilingualModelBundles {
  // folder/compiled when it exists; else the package folder/uncompiled,
  // compiled and cached as folder/<compiled stem>.mlmodelc. When the copy
  // cannot be put there the compiled temporary copy is used, with a warning.
  // Throws ASRError.processingFailed("Could not find <compiled> or
  // <uncompiled> in <folder>") when neither exists, and the compiler's error.
  static std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                                 const std::string& uncompiled, const AppLogger& logger);

  // CPU and Neural Engine, low-precision GPU accumulation allowed.
  static coreml::MLModelConfiguration defaultConfiguration();

  // `base`, or a configuration of default settings with the compute units
  // that the environment variable `name` names (CPU, CPU_ONLY, CPU_AND_GPU,
  // ALL, CPU_AND_NE, in any letter case). An unknown value is logged and
  // ignored. Never fails.
  static coreml::MLModelConfiguration computeUnitOverride(const std::string& name,
                                                          const coreml::MLModelConfiguration& base,
                                                          const AppLogger& logger);

  // Options backing every fixed-shape multi-array output of `model` except
  // those fed back into later predictions; absent when there is none (or no
  // model). Each call allocates its own arrays.
  static std::optional<coreml::MLPredictionOptions> makePredictionOptions(const std::shared_ptr<coreml::MLModel>& model);

  // The decoder-state and encoder-cache outputs that never get a backing.
  static const std::set<std::string>& loopbackOutputNames();
};

}  // namespace aurelo
