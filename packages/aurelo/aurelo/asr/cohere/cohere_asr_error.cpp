/*
 * Builds the text of a Cohere recogniser error by putting a prefix chosen by its case before the
 * stored message.
 */
#include "aurelo/asr/cohere/cohere_asr_error.h"

namespace aurelo {

std::string CohereAsrError::description() const {
  switch (case_) {
    case Case::modelNotFound:
      return "Model not found: " + message_;
    case Case::encodingFailed:
      return "Encoding failed: " + message_;
    case Case::decodingFailed:
      return "Decoding failed: " + message_;
    case Case::invalidInput:
      return "Invalid input: " + message_;
    case Case::generationFailed:
      return "Generation failed: " + message_;
  }
  // Reached only if case_ holds none of the listed enumerators.
  return message_;
}

}  // namespace aurelo
