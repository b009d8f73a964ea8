/*
 * Pins the text, code and domain of SpikeError and the one-line form diagnosticMessage gives to
 * any thrown value. The first test walks a table with at least one row for each case. The others
 * pass errors through both overloads, by reference and as an exception_ptr: a SpikeError prints
 * bare, while other errors gain a bracketed domain and code.
 */
#include "stenor/foundation/spike_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

TEST(SpikeError, DescriptionsAndCodes) {
  const struct {
    SpikeError error;
    std::string description;
    int code;
  } rows[] = {
      {SpikeError::missingValue("--text"), "missing value for --text", 0},
      {SpikeError::missingRequired("--store-db"), "missing required argument --store-db", 1},
      {SpikeError::transcribeCommandFailed(127), "transcription command failed with status 127", 2},
      {SpikeError::transcribeCommandFailed(-9), "transcription command failed with status -9", 2},
      {SpikeError::cleanupCommandFailed(3), "cleanup command failed with status 3", 3},
      {SpikeError::unsupportedCommand("Copy"), "unsupported command: Copy", 4},
      {SpikeError::socketFailed("Cleanup returned no text"),
       "socket failed: Cleanup returned no text", 5},
      {SpikeError::agentAlreadyRunning("/run/agent.sock"),
       "Stenor is already running for /run/agent.sock", 6},
      {SpikeError::recorderCreationFailed(), "failed to create AVAudioRecorder", 7},
      {SpikeError::noSpeechDetected(), "no speech was detected", 8},
      {SpikeError::noRecoverableDictation(), "no recoverable dictation was found", 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error.description(), row.description);
    // what() returns a plain pointer, so EXPECT_STREQ compares contents. It must carry the same
    // words as description(), because code that catches std::exception sees nothing else.
    EXPECT_STREQ(row.error.what(), row.description.c_str());
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.domain(), "Stenor.SpikeError");
  }
}

TEST(DiagnosticMessage, SpikeErrorsGiveTheirDescriptionAlone) {
  EXPECT_EQ(diagnosticMessage(SpikeError::noSpeechDetected()), "no speech was detected");
  EXPECT_EQ(diagnosticMessage(std::make_exception_ptr(SpikeError::missingValue("--mode"))),
            "missing value for --mode");
}

TEST(DiagnosticMessage, PlatformErrorsAddDomainAndCode) {
  support::TempHome home;
  const std::filesystem::path missing = home.root() / "nothing-here.txt";
  try {
    foundation::readFile(missing);
    FAIL() << "read a missing file";
  } catch (const foundation::PlatformError& e) {
    const std::string message = diagnosticMessage(e);
    EXPECT_EQ(message, e.description() + " [SystemErrorDomain 260]");
    EXPECT_NE(message.find(missing.string()), std::string::npos);
    // Must run inside the handler: once it is left, std::current_exception() is null and would
    // give the unknown-error line instead.
    EXPECT_EQ(diagnosticMessage(std::current_exception()), message);
  }
}

TEST(DiagnosticMessage, AnyOtherErrorIsOneLineToo) {
  EXPECT_EQ(diagnosticMessage(std::runtime_error("boom")), "boom [std::exception 0]");
  // An int is no std::exception and has neither text nor code, so a fixed line stands for it. The
  // null pointer below must give that line too, though it holds nothing to rethrow.
  EXPECT_EQ(diagnosticMessage(std::make_exception_ptr(42)), "unknown error [unknown 0]");
  EXPECT_EQ(diagnosticMessage(std::exception_ptr()), "unknown error [unknown 0]");
}

}  // namespace
}  // namespace stenor
