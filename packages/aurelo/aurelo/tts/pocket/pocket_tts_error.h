#pragma once
// PocketTTSError: the error the PocketTTS synthesiser throws, one text per
// case. Immutable value.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class PocketTTSError : public foundation::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(std::string text) { return PocketTTSError(Kind::downloadFailed, std::move(text)); }
  static PocketTTSError corruptedModel(std::string model) { return PocketTTSError(Kind::corruptedModel, std::move(model)); }
  static PocketTTSError modelNotFound(std::string model) { return PocketTTSError(Kind::modelNotFound, std::move(model)); }
  static PocketTTSError processingFailed(std::string text) {
    return PocketTTSError(Kind::processingFailed, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.PocketTTSError"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  PocketTTSError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace aurelo
