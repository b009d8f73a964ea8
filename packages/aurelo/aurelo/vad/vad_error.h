#pragma once
// VadError: the voice activity detector's error enumeration.
// description() is the user-facing text.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class VadError : public foundation::Error {
 public:
  // In declaration order; code() is the position.
  enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

  static VadError modelProcessingFailed(std::string text) {
    return VadError(Case::modelProcessingFailed, std::move(text));
  }
  static VadError notInitialized() { return VadError(Case::notInitialized); }
  static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed); }

  Case errorCase() const noexcept { return case_; }
  const std::string& text() const noexcept { return text_; }  // modelProcessingFailed's text

  std::string description() const override;
  std::string domain() const override { return "Aurelo.VadError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  explicit VadError(Case c, std::string text = {}) : case_(c), text_(std::move(text)) {}

  Case case_;
  std::string text_;
};

}  // namespace aurelo
