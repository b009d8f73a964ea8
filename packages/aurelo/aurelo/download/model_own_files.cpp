/*
 * Keeps a failed parse as a flag that the repair can ask for later, and names the file in a JSON
 * error.
 */
#include "aurelo/download/model_own_files.h"

#include "foundation/json.h"

namespace aurelo {

ModelFolderRepair::FaultRule ModelOwnFiles::faultRule() const {
  return [this](const std::exception_ptr&) { return damaged_; };
}

// Call it only from a catch handler: a bare throw with no exception in flight ends the program.
void ModelOwnFiles::rethrowDamaged(const std::filesystem::path& file) {
  damaged_ = true;
  try {
    throw;
  } catch (const foundation::JSONError& error) {
    throw foundation::JSONError("parse " + file.string() + ": " + error.description());
  }
}

}  // namespace aurelo
