#pragma once
// TTSError: the generic synthesis error, one text per case. Immutable value.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class TTSError : public CaseError<TTSError> {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static constexpr std::string_view kDomain = "Aurelo.TTSError";
  static constexpr CaseText<Kind> kTexts[] = {
      {Kind::downloadFailed, "Download failed: {0}"},
      {Kind::corruptedModel, "Model {0} is corrupted"},
      {Kind::modelNotFound, "Model {0} not found"},
      {Kind::processingFailed, "Processing failed: {0}"},
  };

  static TTSError downloadFailed(std::string text) { return TTSError(Kind::downloadFailed, {std::move(text)}); }
  static TTSError corruptedModel(std::string model) { return TTSError(Kind::corruptedModel, {std::move(model)}); }
  static TTSError modelNotFound(std::string model) { return TTSError(Kind::modelNotFound, {std::move(model)}); }
  static TTSError processingFailed(std::string text) { return TTSError(Kind::processingFailed, {std::move(text)}); }

  Kind kind() const { return Kind(code()); }
  // The case's text (the model name for corruptedModel and modelNotFound).
  const std::string& text() const { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
