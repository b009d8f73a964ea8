/*
 * Pins the text, code and domain of each LSEENDError case, so that a reordered enum or a changed
 * message shows up here.
 */
#include "aurelo/diarizer/lseend/lseend_error.h"

#include <gtest/gtest.h>

#include "support/case_texts.h"

namespace aurelo {
namespace {

TEST(LSEENDErrorTest, DescriptionsCodesAndDomain) {
  support::expectCaseTexts<LSEENDError>(
      {
          {LSEENDError::initializationFailed("No `config` found"), "No `config` found"},
          {LSEENDError::inferenceFailed("no output"), "no output"},
          {LSEENDError::invalidInputSize("new=7 expected=8"), "new=7 expected=8"},
          {LSEENDError::notInitialized(), "The operation couldn\u2019t be completed. (Aurelo.LSEENDError error 3.)"},
      },
      "Aurelo.LSEENDError");
  EXPECT_EQ(LSEENDError::inferenceFailed("no output").message(), "no output");
  // This case carries no payload, and message() must then give an empty string rather than fail.
  EXPECT_EQ(LSEENDError::notInitialized().message(), "");
}

}  // namespace
}  // namespace aurelo
