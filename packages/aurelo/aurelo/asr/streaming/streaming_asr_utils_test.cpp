/*
 * Exercises the sample buffer helpers with small synthetic buffers: conversion on append, refusal
 * of bad samples, padding of the last chunk, and reset and decoding. Buffers start with a marker
 * value or a counting ramp, so a lost, reordered or half-appended sample shows up in the
 * comparison.
 */
#include "aurelo/asr/streaming/streaming_asr_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "aurelo/asr/asr_error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

audio::PCMBuffer bufferOf(const std::vector<float>& samples, double rate) {
  auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(rate), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  // The copy fills the storage; the frame length then declares how many of those frames are valid.
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return std::move(*buffer);
}

TEST(StreamingAsrUtils, AppendAudioKeepsTargetFormatSamplesAndConvertsOthers) {
  const AudioConverter converter;
  // The 9 stands for audio already buffered, which appending must leave in front.
  std::vector<float> samples{9.0f};
  StreamingAsrUtils::appendAudio(bufferOf({0.1f, -0.2f, 0.3f}, 16000), converter, samples);
  EXPECT_EQ(samples, (std::vector<float>{9.0f, 0.1f, -0.2f, 0.3f}));

  StreamingAsrUtils::appendAudio(bufferOf(std::vector<float>(3200, 0.25f), 32000), converter, samples);
  // 3200 samples at 32 kHz last 0.1 s, which is 1600 samples at 16 kHz, on top of the 4 already
  // there. The tolerance of 2 allows for rounding at the resampler's edges.
  EXPECT_NEAR(static_cast<double>(samples.size()), 4 + 1600, 2);
}

// The recognisers that buffer through here refuse samples that are not
// numbers before any of them is buffered.
TEST(StreamingAsrUtils, AppendAudioRefusesSamplesThatAreNotNumbers) {
  const AudioConverter converter;
  std::vector<float> samples{9.0f};
  // The bad value sits between two good ones, so a check made while appending would leave 0.1
  // behind and fail the final comparison.
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    try {
      StreamingAsrUtils::appendAudio(bufferOf({0.1f, bad, 0.3f}, 16000), converter, samples);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), "ASR processing failed: audio holds samples that are not finite numbers or are out of range");
    }
  }
  // At 32 kHz the samples take the resampling path, which must refuse them as well.
  EXPECT_THROW(StreamingAsrUtils::appendAudio(bufferOf(std::vector<float>(3200, NAN), 32000), converter, samples),
               ASRError);
  EXPECT_EQ(samples, std::vector<float>{9.0f});
}

TEST(StreamingAsrUtils, RemainingAudioIsPaddedToOneChunk) {
  struct Row {
    size_t buffered;
    bool processed;
    size_t handed;
    size_t zeros;
  };
  // Fewer samples than a chunk, none, more than a chunk, and exactly one chunk.
  const Row rows[] = {{1000, true, 2560, 1560}, {0, false, 0, 0}, {3000, true, 2560, 0}, {2560, true, 2560, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.buffered);
    std::vector<float> audioBuffer(row.buffered);
    // The ramp starts at 1, so no buffered sample is zero and counting zeros counts just the
    // padding.
    std::iota(audioBuffer.begin(), audioBuffer.end(), 1.0f);
    size_t handed = 0, zeros = 0, calls = 0;
    float first = 0.0f, lastSpoken = 0.0f;
    const bool processed = StreamingAsrUtils::processRemainingAudio(audioBuffer, 2560, [&](std::span<const float> chunk) {
      ++calls;
      handed = chunk.size();
      zeros = static_cast<size_t>(std::count(chunk.begin(), chunk.end(), 0.0f));
      first = chunk.front();
      // For 1000 buffered samples this is index 2560 - 1560 - 1 = 999, whose ramp value is 1000.
      lastSpoken = chunk[chunk.size() - zeros - 1];
    });
    EXPECT_EQ(processed, row.processed);
    EXPECT_EQ(calls, row.processed ? 1u : 0u);
    EXPECT_EQ(handed, row.handed);
    EXPECT_EQ(zeros, row.zeros);
    if (row.processed) {
      EXPECT_EQ(first, 1.0f);  // the chunk is the start of the buffer
      EXPECT_EQ(lastSpoken, static_cast<float>(row.handed - row.zeros));
    }
    EXPECT_TRUE(audioBuffer.empty());
  }
}

TEST(StreamingAsrUtils, FailedChunkKeepsThePaddedBuffer) {
  std::vector<float> audioBuffer(10, 0.5f);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(audioBuffer, 16,
                                                        [](std::span<const float>) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The 10 samples were padded to 16 before the callback threw, and the clear after it was not
  // reached.
  EXPECT_EQ(audioBuffer.size(), 16u);
  EXPECT_EQ(audioBuffer[15], 0.0f);
}

TEST(StreamingAsrUtils, ResetAndDecode) {
  std::vector<float> audioBuffer{1.0f};
  std::vector<int> tokens{1, 2};
  int64_t chunks = 5;
  StreamingAsrUtils::resetSharedState(audioBuffer, tokens, chunks);
  EXPECT_TRUE(audioBuffer.empty());
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(chunks, 0);

  support::TempHome home;
  support::writeText(home.root() / "vocab.json", "{\"1\": \"\u2581a\", \"2\": \"b\"}");
  const Tokenizer tokenizer(home.root() / "vocab.json");
  EXPECT_EQ(StreamingAsrUtils::decodeTokens({1, 2, 1}, tokenizer), "ab a");
}

}  // namespace
}  // namespace aurelo
