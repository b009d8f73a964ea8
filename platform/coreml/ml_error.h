#pragma once
// The failures of the CoreML layer: loading a model folder, parsing its
// program, reading its weights, creating arrays and running predictions.
// Each message names the model and, where one is at fault, the op or the
// feature.

#include <string>

#include "foundation/error.h"

namespace coreml {

// Codes as the platform's CoreML error domain numbers them.
enum class MLModelErrorCode : int {
  generic = 0,
  featureType = 1,
  io = 3,
  customLayer = 4,
  customModel = 5,
  update = 6,
  parameters = 7,
  predictionCancelled = 11,
};

class MLModelError : public foundation::Error {
 public:
  MLModelError(MLModelErrorCode code, std::string message);

  std::string description() const override { return message_; }
  std::string domain() const override { return "com.apple.CoreML"; }
  int code() const override { return static_cast<int>(code_); }
  MLModelErrorCode errorCode() const { return code_; }

 private:
  MLModelErrorCode code_;
  std::string message_;
};

}  // namespace coreml
