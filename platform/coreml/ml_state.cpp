/*
 * Makes a state's arrays once, up front, and hands them out by name afterwards. withMultiArray
 * takes the mutex itself, while buffer takes no lock, so its caller first gets one from hold. The
 * map of arrays isn't changed after construction.
 */
#include "coreml/ml_state.h"

#include "coreml/ml_error.h"

namespace coreml {

MLState::MLState(const std::map<std::string, MLFeatureDescription>& descriptions) {
  for (const auto& [name, description] : descriptions) {
    const auto& constraint = description.multiArrayConstraint;
    if (!constraint || constraint->shape.empty())
      throw MLModelError(MLModelErrorCode::generic, "state '" + name + "' has no fixed shape");
    buffers_[name] = std::make_shared<MLMultiArray>(constraint->shape, constraint->dataType);
  }
}

std::vector<std::string> MLState::stateNames() const {
  std::vector<std::string> names;
  for (const auto& entry : buffers_) names.push_back(entry.first);
  return names;
}

void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) {
  // The mutex isn't recursive, so body must not call withMultiArray or hold on this same state.
  std::lock_guard lock(mutex_);
  auto it = buffers_.find(name);
  if (it == buffers_.end()) throw MLModelError(MLModelErrorCode::featureType, "the state has no buffer '" + name + "'");
  body(*it->second);
}

MLMultiArray* MLState::buffer(const std::string& name) {
  auto it = buffers_.find(name);
  return it == buffers_.end() ? nullptr : it->second.get();
}

}  // namespace coreml
