/*
 * Pins two things by exact comparison: the shared constants, and the kind, code, domain and
 * wording that each error factory produces. Both tests walk a table of rows under a scoped trace,
 * so a failure names its row. A deliberate change to a constant or a message has to be made here
 * as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {
namespace {

namespace C = StyleTTS2Constants;

TEST(StyleTTS2ConstantsTest, Values) {
  struct Row {
    const char* name;
    // Integers and floats of these sizes widen to double without loss, so one column type serves
    // the whole table and EXPECT_EQ can compare exactly.
    double value;
    double expected;
  };
  // The float constants need float literals on the expected side: 1e-5f widened to double is not
  // the same number as 1e-5. The chunk limit is derived, 256 - 1 = 255, so it moves with the
  // largest bucket.
  const Row rows[] = {
      {"sampleRate", C::sampleRate, 24000},
      {"hopSamples", C::hopSamples, 300},
      {"tailTrimSamples", C::tailTrimSamples, 50},
      {"defaultBertTokens", C::defaultBertTokens, 57},
      {"maxPhonemeChunkChars", C::maxPhonemeChunkChars, 255},
      {"melFilterSampleRate", C::melFilterSampleRate, 16000},
      {"melNFFT", C::melNFFT, 2048},
      {"melWinLength", C::melWinLength, 1200},
      {"melHopLength", C::melHopLength, 300},
      {"melNMels", C::melNMels, 80},
      {"melLogEpsilon", C::melLogEpsilon, 1e-5f},
      {"melLogMean", C::melLogMean, -4.0},
      {"melLogStd", C::melLogStd, 4.0},
      {"diffusionSteps", C::diffusionSteps, 5},
      {"sigmaMin", C::sigmaMin, 1e-4},
      {"sigmaMax", C::sigmaMax, 3.0},
      {"rhoSchedule", C::rhoSchedule, 9.0},
      {"defaultAlpha", C::defaultAlpha, 0.3f},
      {"defaultBeta", C::defaultBeta, 0.7f},
      {"styleDim", C::styleDim, 256},
      {"refSplit", C::refSplit, 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value, row.expected);
  }
  // An array does not fit the double column. The extra parentheses keep the comma in the template
  // arguments from splitting the macro's arguments.
  EXPECT_EQ(C::bucketTokenSizes, (std::array<int, 3>{64, 128, 256}));
  EXPECT_TRUE(C::applyHifiganAsrShift);
}

TEST(StyleTTS2ErrorTest, Descriptions) {
  struct Row {
    StyleTTS2Error error;
    StyleTTS2Error::Kind kind;
    std::string expected;
  };
  // Rows must stand in the declaration order of Kind, because the loop expects code() to equal the
  // row's position: 0 for modelFileNotFound up to 9 for notInitialized. A new kind inserted in the
  // middle needs its row at the same place.
  const Row rows[] = {
      {StyleTTS2Error::modelFileNotFound("bert.onnx"), StyleTTS2Error::Kind::modelFileNotFound,
       "StyleTTS2 model file not found: bert.onnx"},
      {StyleTTS2Error::corruptedModel("decoder", "bad header"),
       StyleTTS2Error::Kind::corruptedModel,
       "StyleTTS2 model appears corrupted: decoder (bad header)"},
      {StyleTTS2Error::downloadFailed("timeout"), StyleTTS2Error::Kind::downloadFailed,
       "StyleTTS2 download failed: timeout"},
      {StyleTTS2Error::unsupportedReferenceAudio("ref.wav"),
       StyleTTS2Error::Kind::unsupportedReferenceAudio,
       "StyleTTS2 reference audio could not be loaded: ref.wav"},
      {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Kind::textTooLong,
       "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
      {StyleTTS2Error::noBucketAvailable(-3), StyleTTS2Error::Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits -3 tokens (max bucket = 256)."},
      {StyleTTS2Error::phonemizationFailed("espeak"), StyleTTS2Error::Kind::phonemizationFailed,
       "StyleTTS2 phonemization failed: espeak"},
      {StyleTTS2Error::inferenceFailed("bert", "oom"), StyleTTS2Error::Kind::inferenceFailed,
       "StyleTTS2 bert inference failed: oom"},
      {StyleTTS2Error::invalidTensorShape("sampler", "[1, 256]", "[1, 128]"),
       StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 sampler tensor shape mismatch: expected [1, 256], got [1, 128]"},
      {StyleTTS2Error::notInitialized(), StyleTTS2Error::Kind::notInitialized,
       "StyleTTS2 manager has not been initialized. Call initialize() first."},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.error.kind(), row.kind);
    // The macro evaluates its arguments once, so index advances by one per row.
    EXPECT_EQ(row.error.code(), index++);
    EXPECT_EQ(row.error.domain(), "Aurelo.StyleTTS2Error");
    EXPECT_EQ(row.error.description(), row.expected);
    EXPECT_EQ(std::string(row.error.what()), row.expected);
  }
  // The accessors read payloads by position: stage at 0, expected at 1, got at 2.
  const auto shape = StyleTTS2Error::invalidTensorShape("sampler", "[1, 256]", "[1, 128]");
  EXPECT_EQ(shape.text(), "sampler");
  EXPECT_EQ(shape.expected(), "[1, 256]");
  EXPECT_EQ(shape.got(), "[1, 128]");
  // underlying() and expected() share slot 1; the kind decides which name fits.
  EXPECT_EQ(StyleTTS2Error::inferenceFailed("bert", "oom").underlying(), "oom");
  EXPECT_EQ(StyleTTS2Error::textTooLong(300, 256).tokenCount(), 300);
  EXPECT_EQ(StyleTTS2Error::textTooLong(300, 256).maxLength(), 256);
}

}  // namespace
}  // namespace aurelo
