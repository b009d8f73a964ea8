/*
 * Each factory pairs a Case with a text whose {0} slot takes the caller's detail, so a failure can
 * be built and thrown in one expression. The accessors read the case and that detail back from the
 * base class.
 */
#pragma once
// CohereAsrError: the failures of the Cohere recogniser, each carrying its
// message behind a fixed prefix.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class CohereAsrError : public CaseError<CohereAsrError> {
 public:
  enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static constexpr std::string_view kDomain = "Aurelo.CohereAsrError";

  static CohereAsrError modelNotFound(std::string m) {
    return CohereAsrError(Case::modelNotFound, "Model not found: {0}", {std::move(m)});
  }
  static CohereAsrError encodingFailed(std::string m) {
    return CohereAsrError(Case::encodingFailed, "Encoding failed: {0}", {std::move(m)});
  }
  static CohereAsrError decodingFailed(std::string m) {
    return CohereAsrError(Case::decodingFailed, "Decoding failed: {0}", {std::move(m)});
  }
  static CohereAsrError invalidInput(std::string m) {
    return CohereAsrError(Case::invalidInput, "Invalid input: {0}", {std::move(m)});
  }
  static CohereAsrError generationFailed(std::string m) {
    return CohereAsrError(Case::generationFailed, "Generation failed: {0}", {std::move(m)});
  }

  // The cast holds because every factory above passes a Case value as the code.
  Case errorCase() const { return Case(code()); }
  // Gives the detail without its prefix. Slot 0 is filled because each factory passes exactly one
  // payload.
  const std::string& message() const { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
