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
  static constexpr CaseText<Kind> kTexts[] = {
      {Kind::modelFileNotFound, "StyleTTS2 model file not found: {0}"},
      {Kind::corruptedModel, "StyleTTS2 model appears corrupted: {0} ({1})"},
      {Kind::downloadFailed, "StyleTTS2 download failed: {0}"},
      {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: {0}"},
      {Kind::textTooLong, "Text produced {0} tokens; StyleTTS2 max bucket holds {1}."},
      {Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits {0} tokens (max bucket = {1})."},
      {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: {0}"},
      {Kind::inferenceFailed, "StyleTTS2 {0} inference failed: {1}"},
      {Kind::invalidTensorShape, "StyleTTS2 {0} tensor shape mismatch: expected {1}, got {2}"},
      {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."},
  };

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
