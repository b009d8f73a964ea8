#pragma once
// Supertonic3Error: the error every Supertonic-3 piece throws, one text per
// case. Immutable value.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

class Supertonic3Error : public foundation::Error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static Supertonic3Error modelFileNotFound(std::string name) {
    return Supertonic3Error(Kind::modelFileNotFound, std::move(name));
  }
  static Supertonic3Error corruptedModel(std::string name, std::string underlying) {
    return Supertonic3Error(Kind::corruptedModel, std::move(name), std::move(underlying));
  }
  static Supertonic3Error downloadFailed(std::string text) {
    return Supertonic3Error(Kind::downloadFailed, std::move(text));
  }
  static Supertonic3Error unsupportedLanguage(std::string code) {
    return Supertonic3Error(Kind::unsupportedLanguage, std::move(code));
  }
  static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying) {
    return Supertonic3Error(Kind::voiceStyleLoadFailed, std::move(path), std::move(underlying));
  }
  static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                  std::vector<int64_t> got) {
    Supertonic3Error error(Kind::voiceStyleShapeMismatch, std::move(component));
    error.expectedShape_ = std::move(expected);
    error.gotShape_ = std::move(got);
    return error;
  }
  static Supertonic3Error unicodeIndexerLoadFailed(std::string text) {
    return Supertonic3Error(Kind::unicodeIndexerLoadFailed, std::move(text));
  }
  static Supertonic3Error configLoadFailed(std::string text) {
    return Supertonic3Error(Kind::configLoadFailed, std::move(text));
  }
  static Supertonic3Error textTooLong(int charCount, int maxLength) {
    Supertonic3Error error(Kind::textTooLong);
    error.charCount_ = charCount;
    error.maxLength_ = maxLength;
    return error;
  }
  static Supertonic3Error inferenceFailed(std::string stage, std::string underlying) {
    return Supertonic3Error(Kind::inferenceFailed, std::move(stage), std::move(underlying));
  }
  static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return Supertonic3Error(Kind::invalidTensorShape, std::move(stage), std::move(expected), std::move(got));
  }
  static Supertonic3Error notInitialized() { return Supertonic3Error(Kind::notInitialized); }
  static Supertonic3Error emptyText() { return Supertonic3Error(Kind::emptyText); }

  Kind kind() const { return kind_; }
  // The case's first text payload (name, code, path, component or stage).
  const std::string& text() const { return text_; }
  const std::string& underlying() const { return second_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.Supertonic3Error"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  explicit Supertonic3Error(Kind kind, std::string text = {}, std::string second = {}, std::string third = {})
      : kind_(kind), text_(std::move(text)), second_(std::move(second)), third_(std::move(third)) {}

  Kind kind_;
  std::string text_;
  std::string second_;  // underlying, or the expected shape of invalidTensorShape
  std::string third_;   // the got shape of invalidTensorShape
  std::vector<int64_t> expectedShape_;
  std::vector<int64_t> gotShape_;
  int charCount_ = 0;
  int maxLength_ = 0;
};

}  // namespace aurelo
