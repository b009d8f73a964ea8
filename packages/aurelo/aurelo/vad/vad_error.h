#pragma once
// VadError: the voice activity detector's error enumeration.
// description() is the user-facing text.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class VadError : public CaseError<VadError> {
 public:
  // In declaration order; code() is the position.
  enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

  static constexpr std::string_view kDomain = "Aurelo.VadError";

  static VadError modelProcessingFailed(std::string text) {
    return VadError(Case::modelProcessingFailed, "Model processing failed: {0}", {std::move(text)});
  }
  static VadError notInitialized() { return VadError(Case::notInitialized, "VAD system not initialized"); }
  static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed, "Failed to load VAD model"); }

  Case errorCase() const noexcept { return Case(code()); }
  const std::string& text() const noexcept { return payload(0); }  // modelProcessingFailed's text

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
