/*
 * Checks the description of each VadError case and the error domain. The last check shows that
 * text() gives the bare "nan", without the prefix that description() adds.
 */
#include "aurelo/vad/vad_error.h"

#include <gtest/gtest.h>

#include "support/case_texts.h"

namespace aurelo {
namespace {

TEST(VadErrorTest, DescriptionsCodesAndDomain) {
  support::expectCaseTexts<VadError>(
      {
          {VadError::modelProcessingFailed("nan"), "Model processing failed: nan"},
          {VadError::notInitialized(), "VAD system not initialized"},
          {VadError::modelLoadingFailed(), "Failed to load VAD model"},
      },
      "Aurelo.VadError");
  EXPECT_EQ(VadError::modelProcessingFailed("nan").text(), "nan");
}

}  // namespace
}  // namespace aurelo
