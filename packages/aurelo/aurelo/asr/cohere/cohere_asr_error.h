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
  static constexpr CaseText<Case> kTexts[] = {
      {Case::modelNotFound, "Model not found: {0}"},
      {Case::encodingFailed, "Encoding failed: {0}"},
      {Case::decodingFailed, "Decoding failed: {0}"},
      {Case::invalidInput, "Invalid input: {0}"},
      {Case::generationFailed, "Generation failed: {0}"},
  };

  static CohereAsrError modelNotFound(std::string m) { return CohereAsrError(Case::modelNotFound, {std::move(m)}); }
  static CohereAsrError encodingFailed(std::string m) { return CohereAsrError(Case::encodingFailed, {std::move(m)}); }
  static CohereAsrError decodingFailed(std::string m) { return CohereAsrError(Case::decodingFailed, {std::move(m)}); }
  static CohereAsrError invalidInput(std::string m) { return CohereAsrError(Case::invalidInput, {std::move(m)}); }
  static CohereAsrError generationFailed(std::string m) {
    return CohereAsrError(Case::generationFailed, {std::move(m)});
  }

  Case errorCase() const { return Case(code()); }
  const std::string& message() const { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
