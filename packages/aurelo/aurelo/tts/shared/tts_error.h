#pragma once
// TTSError: the generic synthesis error, one text per case. PocketTTSError
// is the same set of cases and texts under the PocketTTS domain. Immutable
// value.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

template <const char* Domain>
class BasicTTSError : public CaseError<BasicTTSError<Domain>> {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static constexpr std::string_view kDomain = Domain;

  static BasicTTSError downloadFailed(std::string text) {
    return BasicTTSError(Kind::downloadFailed, "Download failed: {0}", {std::move(text)});
  }
  static BasicTTSError corruptedModel(std::string model) {
    return BasicTTSError(Kind::corruptedModel, "Model {0} is corrupted", {std::move(model)});
  }
  static BasicTTSError modelNotFound(std::string model) {
    return BasicTTSError(Kind::modelNotFound, "Model {0} not found", {std::move(model)});
  }
  static BasicTTSError processingFailed(std::string text) {
    return BasicTTSError(Kind::processingFailed, "Processing failed: {0}", {std::move(text)});
  }

  Kind kind() const { return Kind(this->code()); }
  // The case's text (the model name for corruptedModel and modelNotFound).
  const std::string& text() const { return this->payload(0); }

 private:
  using CaseError<BasicTTSError>::CaseError;
};

inline constexpr char kTTSErrorDomain[] = "Aurelo.TTSError";
using TTSError = BasicTTSError<kTTSErrorDomain>;

}  // namespace aurelo
