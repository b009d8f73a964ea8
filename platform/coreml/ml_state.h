#pragma once
// MLState: the buffers a stateful model keeps between predictions (for
// example attention caches), one float16 array per state the model declares,
// zero-filled when made.
//
// A prediction with a state reads and writes these arrays in place, so what
// a caller writes through `withMultiArray` is what the next prediction sees.
// One prediction or access at a time holds the state; others wait.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/ml_model_description.h"
#include "coreml/ml_multi_array.h"

namespace coreml {

class MLState {
 public:
  // One zero-filled array per description, of its constraint's shape and
  // data type. Throws MLModelError when a description has no fixed shape.
  explicit MLState(const std::map<std::string, MLFeatureDescription>& descriptions);

  std::vector<std::string> stateNames() const;

  // Runs `body` with the state's own array under `name`, holding the state
  // meanwhile. Throws MLModelError for an unknown name.
  void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body);

  // Holds the state for a prediction; `buffer` is then safe to use.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }
  // The array under `name`, or null (caller holds the state).
  MLMultiArray* buffer(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
};

}  // namespace coreml
