#pragma once
// StyleTTS2Error: the error every StyleTTS2 piece throws, one text per
// case. Immutable value.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class StyleTTS2Error : public CaseError<StyleTTS2Error> {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  static constexpr std::string_view kDomain = "Aurelo.StyleTTS2Error";

  static StyleTTS2Error modelFileNotFound(std::string name);
  static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
  static StyleTTS2Error downloadFailed(std::string text);
  static StyleTTS2Error unsupportedReferenceAudio(std::string text);
  static StyleTTS2Error textTooLong(int tokenCount, int maxLength);
  static StyleTTS2Error noBucketAvailable(int tokenCount);
  static StyleTTS2Error phonemizationFailed(std::string text);
  static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
  static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
  static StyleTTS2Error notInitialized();

  Kind kind() const { return Kind(code()); }
  // The first payload: name, message or stage (the token count, as text,
  // for the two count cases).
  const std::string& text() const { return payload(0); }
  // The second: the underlying description, or the expected shape of
  // invalidTensorShape.
  const std::string& underlying() const { return payload(1); }
  const std::string& expected() const { return payload(1); }
  const std::string& got() const { return payload(2); }
  int tokenCount() const { return tokenCount_; }
  int maxLength() const { return maxLength_; }

 private:
  using CaseError::CaseError;

  int tokenCount_ = 0;
  int maxLength_ = 0;
};

}  // namespace aurelo
