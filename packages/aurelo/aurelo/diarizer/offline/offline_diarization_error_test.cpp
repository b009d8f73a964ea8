/*
 * Checks the text of an error from each factory, along with the error domain and the bare message.
 */
#include "aurelo/diarizer/offline/offline_diarization_error.h"

#include <gtest/gtest.h>

#include "support/case_texts.h"

namespace aurelo {
namespace {

TEST(OfflineDiarizationErrorTest, DescriptionsCodesAndDomain) {
  using E = OfflineDiarizationError;
  // The rows stand in the order of the Case enum, where the position is the code.
  support::expectCaseTexts<E>(
      {
          {E::modelNotLoaded("segmentation"), "Model not loaded: segmentation"},
          {E::invalidConfiguration("step"), "Invalid configuration: step"},
          {E::invalidBatchSize("0"), "Invalid batch size: 0"},
          {E::processingFailed("empty"), "Processing failed: empty"},
          {E::exportFailed("disk"), "Failed to export data: disk"},
          {E::noSpeechDetected(), "No speech detected in audio"},
      },
      "Aurelo.OfflineDiarizationError");
  // The message is the argument alone, without the prefix that description() adds.
  EXPECT_EQ(E::modelNotLoaded("segmentation").message(), "segmentation");
}

}  // namespace
}  // namespace aurelo
