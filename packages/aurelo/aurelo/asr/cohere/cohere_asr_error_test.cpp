/*
 * Checks the full text of all five failures and their shared domain, then that the bare detail can
 * be read back.
 */
#include "aurelo/asr/cohere/cohere_asr_error.h"

#include <gtest/gtest.h>

#include "support/case_texts.h"

namespace aurelo {
namespace {

TEST(CohereAsrErrorTest, DescriptionsCodesAndDomain) {
  using E = CohereAsrError;
  support::expectCaseTexts<E>(
      {
          {E::modelNotFound("encoder"), "Model not found: encoder"},
          {E::encodingFailed("nan"), "Encoding failed: nan"},
          {E::decodingFailed("nan"), "Decoding failed: nan"},
          {E::invalidInput("empty"), "Invalid input: empty"},
          {E::generationFailed("stuck"), "Generation failed: stuck"},
      },
      "Aurelo.CohereAsrError");
  // The accessor must return the detail alone, while the description above carries the prefix.
  EXPECT_EQ(E::invalidInput("empty").message(), "empty");
}

}  // namespace
}  // namespace aurelo
