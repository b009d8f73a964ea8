// MLModel::compileModel: a package compiled into the private scratch folder.
#include "coreml/ml_error.h"
#include "coreml/ml_model.h"
#include "coreml/mil/mil_error.h"
#include "coreml/package/package_compiler.h"
#include "foundation/error.h"
#include "foundation/paths.h"
#include "foundation/uuid.h"

namespace coreml {

// Compiles a package into a new UUID-named folder under the private scratch directory, so repeated
// compiles of one package do not collide, and returns that folder. The package's stem names both
// the .mlmodelc folder and the model in errors: a MilError or foundation::Error is rethrown as an
// MLModelError with code io.
std::filesystem::path MLModel::compileModel(const std::filesystem::path& at) {
  std::string name = at.stem().string();
  try {
    std::filesystem::path folder = foundation::paths::privateScratchDirectory() / ("compiled-" + foundation::newUUIDString()) / (name + ".mlmodelc");
    package::compilePackage(at, folder);
    return folder;
  } catch (const mil::MilError& e) {
    throw MLModelError(MLModelErrorCode::io, "model '" + name + "': cannot compile: " + e.what());
  } catch (const foundation::Error& e) {
    throw MLModelError(MLModelErrorCode::io, "model '" + name + "': cannot compile: " + e.description());
  }
}

}  // namespace coreml
