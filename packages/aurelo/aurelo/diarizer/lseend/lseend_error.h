#pragma once
// LSEENDError: the errors of all LS-EEND code. description() is the case's
// message; notInitialized has none and reads as the generic text.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class LSEENDError : public CaseError<LSEENDError> {
 public:
  // In declaration order; code() is the position.
  enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

  static constexpr std::string_view kDomain = "Aurelo.LSEENDError";

  static LSEENDError initializationFailed(std::string m) {
    return LSEENDError(Case::initializationFailed, "{0}", {std::move(m)});
  }
  static LSEENDError inferenceFailed(std::string m) {
    return LSEENDError(Case::inferenceFailed, "{0}", {std::move(m)});
  }
  static LSEENDError invalidInputSize(std::string m) {
    return LSEENDError(Case::invalidInputSize, "{0}", {std::move(m)});
  }
  // The platform's generic text for an error without a description of its own.
  static LSEENDError notInitialized() {
    return LSEENDError(Case::notInitialized, "The operation couldn\u2019t be completed. (Aurelo.LSEENDError error 3.)");
  }

  Case errorCase() const noexcept { return Case(code()); }
  const std::string& message() const noexcept { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
