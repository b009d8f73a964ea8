#pragma once
// CohereAsrError: the failures of the Cohere recogniser, each carrying its
// message behind a fixed prefix.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class CohereAsrError : public foundation::Error {
 public:
  enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static CohereAsrError modelNotFound(std::string m) { return {Case::modelNotFound, std::move(m)}; }
  static CohereAsrError encodingFailed(std::string m) { return {Case::encodingFailed, std::move(m)}; }
  static CohereAsrError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
  static CohereAsrError invalidInput(std::string m) { return {Case::invalidInput, std::move(m)}; }
  static CohereAsrError generationFailed(std::string m) { return {Case::generationFailed, std::move(m)}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.CohereAsrError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  CohereAsrError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace aurelo
