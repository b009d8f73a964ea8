// The live recogniser's settings: presets, the window length and its check,
// and the texts of its errors.
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_error.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_transcription_update.h"
#include "support/case_texts.h"

namespace aurelo {
namespace {

SlidingWindowAsrConfig windows(double left, double chunk, double right) {
  SlidingWindowAsrConfig config;
  config.leftContextSeconds = left;
  config.chunkSeconds = chunk;
  config.rightContextSeconds = right;
  return config;
}

std::string validationMessage(const SlidingWindowAsrConfig& config) {
  try {
    config.validate();
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    return error.description();
  }
  return "";
}

TEST(SlidingWindowAsrConfig, PresetsFillTheModelInputExactly) {
  for (const auto& config :
       {SlidingWindowAsrConfig::defaults(), SlidingWindowAsrConfig::streaming()}) {
    EXPECT_EQ(config.windowSamples(), 240000);
    EXPECT_NO_THROW(config.validate());
  }
  EXPECT_EQ(SlidingWindowAsrConfig::defaults().confirmationThreshold, 0.85);
  EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
  EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfig, WindowSamplesTruncateEachProductBeforeAdding) {
  struct Case {
    double left, chunk, right;
    std::int64_t samples;
  } cases[] = {
      {3.0, 1.2, 0.6, 76800},          // the live dictation windows
      {0.00003, 0.00003, 0.00003, 0},  // 0.48 samples each: 0, not 1
      {2.0, 11.0, 2.0, 240000},
      {1e300, 0, 0, std::numeric_limits<std::int64_t>::max()},  // saturates instead of overflowing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(windows(c.left, c.chunk, c.right).windowSamples(), c.samples);
  }
}

TEST(SlidingWindowAsrConfig, ValidationRefusesWindowsLongerThanTheModelInput) {
  EXPECT_EQ(validationMessage(windows(3.0, 12.0, 0.6)),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = "
            "15.6s (249600 samples) "
            "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  EXPECT_NE(validationMessage(windows(2.0, 11.0, 2.0001)), "");  // 240001 samples
  EXPECT_EQ(validationMessage(windows(2.0, 11.0, 2.0)), "");
}

TEST(SlidingWindowAsrConfig, ValidationRefusesSecondsThatCannotMakeWindows) {
  const double nan = std::nan("");
  struct Case {
    SlidingWindowAsrConfig config;
    const char* message;
  } cases[] = {
      {windows(-1.0, 1.2, 0.6),
       "Invalid configuration: leftContextSeconds must be a finite, non-negative number of "
       "seconds, got -1.0"},
      {windows(3.0, nan, 0.6),
       "Invalid configuration: chunkSeconds must be a finite, non-negative number of seconds, got "
       "nan"},
      {windows(3.0, 1.2, INFINITY),
       "Invalid configuration: rightContextSeconds must be a finite, non-negative number of "
       "seconds, got inf"},
      // A chunk without a sample would never move the windows on.
      {windows(3.0, 0.00003, 0.6),
       "Invalid configuration: chunkSeconds must hold at least one sample, got 3e-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(validationMessage(c.config), c.message);
  }
}

TEST(SlidingWindowAsrConfig, CustomTakesItsHypothesisChunkFromTheChunk) {
  const auto config = SlidingWindowAsrConfig::custom(1.5, 0.9);
  EXPECT_EQ(config, (SlidingWindowAsrConfig{.chunkSeconds = 1.5,
                                            .hypothesisChunkSeconds = 0.75,
                                            .leftContextSeconds = 2.0,
                                            .rightContextSeconds = 2.0,
                                            .minContextForConfirmation = 10.0,
                                            .confirmationThreshold = 0.9}));
  EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(SlidingWindowAsrConfig::custom(std::nan(""), 0.9).hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfig, InnerRecogniserSettingsCarryTheDecoderSettings) {
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 3;
  const ASRConfig asr = SlidingWindowAsrConfig::defaults().applying(tdt).asrConfig();
  EXPECT_EQ(asr.tdtConfig, tdt);
  EXPECT_EQ(asr.sampleRate, 16000);
  EXPECT_EQ(asr.parallelChunkConcurrency, 4);
  EXPECT_TRUE(asr.melChunkContext);
  EXPECT_FALSE(asr.dualDecodeArbitration);
  EXPECT_EQ(SlidingWindowAsrConfig::defaults().asrConfig().tdtConfig, TdtConfig::defaults());
}

TEST(SlidingWindowAsrError, DescriptionsNameWhatFailed) {
  const std::runtime_error underlying("disk on fire");
  support::expectCaseTexts<SlidingWindowAsrError>(
      {
          {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
           "A stream already exists for source: system"},
          {SlidingWindowAsrError::audioBufferProcessingFailed(underlying),
           "Audio buffer processing failed: disk on fire"},
          {SlidingWindowAsrError::audioConversionFailed(underlying),
           "Audio conversion failed: disk on fire"},
          {SlidingWindowAsrError::modelProcessingFailed(SlidingWindowAsrError::modelsNotLoaded()),
           "Model processing failed: ASR models have not been loaded"},
          {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
          {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
          {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
      },
      "Aurelo.SlidingWindowAsrError");
  EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).source(), AudioSource::system);
}

TEST(SlidingWindowTranscriptionUpdate, TokensComeFromTheTimingsOnly) {
  SlidingWindowTranscriptionUpdate update{.text = "hi", .tokenIds = {5, 6}};
  EXPECT_TRUE(update.tokens().empty());
  update.tokenTimings = {TokenTiming{.token = " h"}, TokenTiming{.token = "i"}};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{" h", "i"}));
}

}  // namespace
}  // namespace aurelo
