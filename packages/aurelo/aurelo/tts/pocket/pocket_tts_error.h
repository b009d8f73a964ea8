#pragma once
// PocketTTSError: the error the PocketTTS synthesiser throws: the generic
// synthesis cases and texts (TTSError's) under its own domain. Immutable
// value.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"
#include "aurelo/tts/shared/tts_error.h"

namespace aurelo {

class PocketTTSError : public CaseError<PocketTTSError> {
 public:
  using Kind = TTSError::Kind;

  static constexpr std::string_view kDomain = "Aurelo.PocketTTSError";
  static constexpr const auto& kTexts = TTSError::kTexts;

  static PocketTTSError downloadFailed(std::string text) {
    return PocketTTSError(Kind::downloadFailed, {std::move(text)});
  }
  static PocketTTSError corruptedModel(std::string model) {
    return PocketTTSError(Kind::corruptedModel, {std::move(model)});
  }
  static PocketTTSError modelNotFound(std::string model) {
    return PocketTTSError(Kind::modelNotFound, {std::move(model)});
  }
  static PocketTTSError processingFailed(std::string text) {
    return PocketTTSError(Kind::processingFailed, {std::move(text)});
  }

  Kind kind() const { return Kind(code()); }
  const std::string& text() const { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
