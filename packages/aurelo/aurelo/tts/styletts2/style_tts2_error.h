#pragma once
// StyleTTS2Error: the error every StyleTTS2 piece throws, one text per
// case. Immutable value.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class StyleTTS2Error : public foundation::Error {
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

  static StyleTTS2Error modelFileNotFound(std::string name);
  static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
  static StyleTTS2Error downloadFailed(std::string text);
  static StyleTTS2Error unsupportedReferenceAudio(std::string text);
  static StyleTTS2Error textTooLong(int tokenCount, int maxLength);
  static StyleTTS2Error noBucketAvailable(int tokenCount);
  static StyleTTS2Error phonemizationFailed(std::string text);
  static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
  static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected,
                                           std::string got);
  static StyleTTS2Error notInitialized();

  Kind kind() const { return kind_; }
  // The first text payload: name, message or stage.
  const std::string& text() const { return text_; }
  const std::string& underlying() const { return underlying_; }
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }
  int tokenCount() const { return tokenCount_; }
  int maxLength() const { return maxLength_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.StyleTTS2Error"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  explicit StyleTTS2Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string underlying_;
  std::string expected_;
  std::string got_;
  int tokenCount_ = 0;
  int maxLength_ = 0;
};

}  // namespace aurelo
