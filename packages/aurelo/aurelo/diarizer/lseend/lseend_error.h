#pragma once
// LSEENDError: the errors of all LS-EEND code. description() is the case's
// message; notInitialized has none and reads as the generic text.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class LSEENDError : public foundation::Error {
 public:
  // In declaration order; code() is the position.
  enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

  static LSEENDError initializationFailed(std::string m) { return LSEENDError(Case::initializationFailed, std::move(m)); }
  static LSEENDError inferenceFailed(std::string m) { return LSEENDError(Case::inferenceFailed, std::move(m)); }
  static LSEENDError invalidInputSize(std::string m) { return LSEENDError(Case::invalidInputSize, std::move(m)); }
  static LSEENDError notInitialized() { return LSEENDError(Case::notInitialized); }

  Case errorCase() const noexcept { return case_; }
  const std::string& message() const noexcept { return message_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.LSEENDError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  explicit LSEENDError(Case c, std::string message = {}) : case_(c), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace aurelo
