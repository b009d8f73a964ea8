/*
 * Pins the rounding of the two sample calculations and the values of the token constants.
 */
#include "aurelo/shared/asr_constants.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

// Covers zero, both sides of a frame border and a full model window: 240000 / 1280 is 187.5, hence
// 188.
TEST(ASRConstants, EncoderFramesRoundUp) {
  const struct {
    int samples;
    int frames;
  } rows[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {16000, 13}, {240000, 188}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.samples);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(row.samples), row.frames);
  }
}

// 8001 x 0.3 is 2400.3, which must become 2400.
TEST(ASRConstants, MinimumSamplesDropTheFraction) {
  const struct {
    int sampleRate;
    int samples;
  } rows[] = {{16000, 4800}, {44100, 13230}, {48000, 14400}, {22050, 6615}, {8001, 2400}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sampleRate);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(row.sampleRate), row.samples);
  }
}

TEST(ASRConstants, WordBoundaryIsU2581) {
  EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\u2581");
  // One character, but three bytes in UTF-8.
  EXPECT_EQ(ASRConstants::sentencePieceWordBoundary.size(), 3u);
  EXPECT_EQ(ASRConstants::punctuationTokens, (std::array<int, 3>{7883, 7952, 7948}));
}

}  // namespace
}  // namespace aurelo
