/*
 * Checks greedy RNN-T decoding against small models that a support builder writes into a temporary
 * folder. Each test builds encoder output by hand, one number per frame, runs decodeWithEOU on it
 * and compares tokens, frame indices and the end-of-utterance flag. The suite is parameterised by
 * a bool that decides whether the fused model is handed to the decoder, so both paths must give
 * the same results. A decoder object keeps its last token between calls, which makes the order of
 * calls inside a test matter.
 */
#include "aurelo/asr/streaming/eou/rnnt_decoder.h"

#include <gtest/gtest.h>

#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kHidden = 512;

// Encoder output whose frame t holds token frames[t] (plus one, as the
// tone-speech encoder writes it), laid out frame-major so the decoder must
// honour the strides ([1, H, T] with strides {H·T, 1, H}).
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<int>& frames) {
  const auto T = int64_t(frames.size());
  // The deleter below captures this shared pointer, so the samples outlive this function for as
  // long as the array needs them.
  auto memory = std::make_shared<std::vector<float>>(size_t(kHidden * T));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < kHidden; ++h) (*memory)[size_t(t * kHidden + h)] = float(frames[size_t(t)] + 1);
  return std::make_shared<MLMultiArray>(memory->data(), std::vector<int64_t>{1, kHidden, T},
                                        MLMultiArrayDataType::float32, std::vector<int64_t>{kHidden * T, 1, kHidden},
                                        [memory](void*) {});
}

class RnntDecoderTest : public support::TempHomeTest, public ::testing::WithParamInterface<bool> {
 protected:
  RnntDecoder decoder(bool chatty = false) {
    auto options = support::eouModel(160);
    options.chatty = chatty;
    // Separate folders, since one test builds both variants under the same temporary home.
    const auto folder = tempHome.root() / (chatty ? "chatty" : "plain");
    support::StreamingModelBuilder::writeEou(folder, options);
    auto load = [&](const char* file) { return MLModel::load(folder / file); };
    const bool fused = GetParam();
    // A null third model leaves the decoder on the separate decoder and joint models.
    return RnntDecoder(load("decoder.mlmodelc"), load("joint_decision.mlmodelc"),
                       fused ? load("decoder_joint_decision_fused.mlmodelc") : nullptr);
  }
};

TEST_P(RnntDecoderTest, DecodesFramesUpToTheValidLengthAndStopsAtTheEndOfUtterance) {
  struct Row {
    std::string name;
    std::vector<int> frames;
    std::optional<int64_t> validOutLen;
    bool chatty;
    std::vector<int> tokens, tokenFrames;
    bool eou;
  };
  // In the chatty rows a frame gives two tokens: {2, 6} yields 2, 3 on frame 0 and 4, 5 on frame
  // 1, the cap being reached before 6. In {3, 0, 5} the 5 is missing because decoding stops at
  // frame 1.
  const std::vector<Row> table{
      {"held tone is one token", {3, 3, 5, 5}, std::nullopt, false, {3, 5}, {0, 2}, false},
      {"valid length caps the frames", {3, 3, 5, 5}, 2, false, {3}, {0}, false},
      {"silence before speech is blank", {0, 0, 4}, std::nullopt, false, {4}, {2}, false},
      {"silence after speech ends the chunk", {3, 0, 5}, std::nullopt, false, {3}, {0}, true},
      {"two symbols at most per frame", {2, 6}, std::nullopt, true, {2, 3, 4, 5}, {0, 0, 1, 1}, false},
      {"end after chatty speech keeps its tokens", {2, 0, 7}, std::nullopt, true, {2, 3}, {0, 0}, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    RnntDecoder rnnt = decoder(row.chatty);
    EXPECT_EQ(rnnt.usesFusedModel(), GetParam());
    const DecodeResult result = rnnt.decodeWithEOU(*encoderOutput(row.frames), 0, 0, row.validOutLen);
    EXPECT_EQ(result.tokenIds, row.tokens);
    EXPECT_EQ(result.tokenFrames, row.tokenFrames);
    EXPECT_EQ(result.eouDetected, row.eou);
    // The end of an utterance does not replace the last token: {3, 0, 5} still leaves 3.
    EXPECT_EQ(rnnt.lastToken(), row.tokens.empty() ? RnntDecoder::blankId : row.tokens.back());
  }
}

TEST_P(RnntDecoderTest, LastTokenCarriesAcrossChunksUntilReset) {
  RnntDecoder rnnt = decoder();
  EXPECT_EQ(rnnt.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt).tokenIds, std::vector<int>{3});
  // The same word going on in the next chunk is not a new token.
  EXPECT_TRUE(rnnt.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt).tokenIds.empty());
  // After speech, silence ends the utterance without changing the last token.
  EXPECT_TRUE(rnnt.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt).eouDetected);
  EXPECT_EQ(rnnt.lastToken(), 3);
  rnnt.resetState();
  EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
  // The same silence that ended the utterance above is plain blank now, as no speech precedes it
  // since the reset.
  EXPECT_FALSE(rnnt.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt).eouDetected);
  EXPECT_EQ(rnnt.decodeWithEOU(*encoderOutput({3}), 0, 0, std::nullopt).tokenIds, std::vector<int>{3});
}

TEST_P(RnntDecoderTest, SkippedFramesAreNotDecoded) {
  RnntDecoder rnnt = decoder();
  const DecodeResult result = rnnt.decodeWithEOU(*encoderOutput({3, 5, 7}), 0, 2, std::nullopt);
  EXPECT_EQ(result.tokenIds, std::vector<int>{7});
  // Frame indices count from the start of the encoder output, not from the first frame decoded.
  EXPECT_EQ(result.tokenFrames, std::vector<int>{2});
}

INSTANTIATE_TEST_SUITE_P(Paths, RnntDecoderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fused" : "reference"; });

}  // namespace
}  // namespace aurelo
