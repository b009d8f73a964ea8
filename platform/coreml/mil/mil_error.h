#pragma once
// The executor's internal failure: a message that the model layer prefixes
// with the model's name before it reaches a caller as MLModelError.

#include <stdexcept>
#include <string>

namespace coreml::mil {

class MilError : public std::runtime_error {
 public:
  explicit MilError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace coreml::mil
