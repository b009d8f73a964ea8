#pragma once
// The executor behind MLModel for compiled ML Program folders.
//
// Loading checks the folder (model.mil required; weight paths must start
// with "@model_path/" and stay inside the folder), reads metadata.json when
// present, parses the program and builds the chosen function, reading every
// weight once. Immutable afterwards; predictions may run concurrently.

#include <filesystem>
#include <memory>
#include <string>

#include "coreml/ml_model.h"

namespace coreml {

// Throws MLModelError naming the model (the folder's name without extension).
std::shared_ptr<const MLModelImplementation> loadProgramModel(const std::filesystem::path& folder,
                                                              const MLModelConfiguration& configuration);

// The description loading would give, read from model.mil and
// metadata.json alone: no weight is read or mapped.
MLModelDescription describeProgramModel(const std::filesystem::path& folder, const MLModelConfiguration& configuration);

}  // namespace coreml
