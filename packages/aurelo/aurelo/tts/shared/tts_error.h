#pragma once
// TTSError: the generic synthesis error, one text per case. Immutable value.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class TTSError : public foundation::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(std::string text) { return TTSError(Kind::downloadFailed, std::move(text)); }
  static TTSError corruptedModel(std::string model) { return TTSError(Kind::corruptedModel, std::move(model)); }
  static TTSError modelNotFound(std::string model) { return TTSError(Kind::modelNotFound, std::move(model)); }
  static TTSError processingFailed(std::string text) { return TTSError(Kind::processingFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  // The case's text (the model name for corruptedModel and modelNotFound).
  const std::string& text() const { return text_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.TTSError"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  TTSError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace aurelo
