/*
 * Runs the greedy decoder against small models written to a temporary folder, whose answers follow
 * from the encoder values. encoderOutput puts a token number into every channel of a frame, and in
 * these models 0 is answered with blank and a repeated token is not emitted again. The fixture's
 * options switch single outputs off or make the joint chatty, so that limits and failures can be
 * provoked.
 */
#include "aurelo/asr/unified/unified_rnnt_decoder.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "support/temp_home.h"
#include "support/unified_model_builder.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArray;
using Emission = UnifiedRnntDecoder::Emission;

// Only the symbol limit differs between tests; the other settings are fixed.
UnifiedConfig configWithLimit(int64_t maxSymbols) {
  return UnifiedConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, maxSymbols);
}

// Encoder output [1, 8, T] whose frame t holds tokens[t] in every channel,
// laid out time-major so that reads must go through the strides.
MLMultiArray encoderOutput(const std::vector<int>& tokens) {
  const auto T = int64_t(tokens.size());
  // The array takes over this buffer and frees it through the deleter passed below.
  auto* data = new float[size_t(8 * T)];
  for (int64_t t = 0; t < T; ++t)
    for (int64_t c = 0; c < 8; ++c) data[t * 8 + c] = float(tokens[size_t(t)]);
  // The strides place channel c of frame t at t * 8 + c. Reading the shape as if it were packed
  // would mix up frames.
  return MLMultiArray(data, {1, 8, T}, coreml::MLMultiArrayDataType::float32, {8 * T, 1, 8},
                      [](void* p) { delete[] static_cast<float*>(p); });
}

class UnifiedRnntDecoderTest : public support::TempHomeTest {
 protected:
  UnifiedRnntDecoder decoder(support::UnifiedModelOptions options = {}, int64_t maxSymbols = 10) {
    // A new folder for each decoder, so two decoders in one test, perhaps with different options,
    // do not overwrite each other's models.
    const fs::path folder = tempHome.root() / ("models" + std::to_string(count_++));
    support::UnifiedModelBuilder::writeDecoder(folder / "decoder.mlmodelc", options);
    support::UnifiedModelBuilder::writeJoint(folder / "joint.mlmodelc", options);
    return UnifiedRnntDecoder(MLModel::load(folder / "decoder.mlmodelc"), MLModel::load(folder / "joint.mlmodelc"),
                              configWithLimit(maxSymbols));
  }

 private:
  int count_ = 0;
};

// Two runs of repeats, 3 3 and 5 5 5, and a 3 directly followed by a 2. The expected words
// therefore start at frames 1, 4, 8 and 9.
const std::vector<int> kFrames{0, 3, 3, 0, 5, 5, 5, 0, 3, 2, 0, 0};

TEST_F(UnifiedRnntDecoderTest, EmitsEachWordOnceWithItsGlobalFrameAndProbability) {
  auto d = decoder();
  const MLMultiArray encoded = encoderOutput(kFrames);
  // Frames are reported with the offset added: local frame 1 plus 100 is 101.
  const std::vector<Emission> expected{{3, 101, 0.75f}, {5, 104, 0.75f}, {3, 108, 0.75f}, {2, 109, 0.75f}};
  EXPECT_EQ(d.decode(encoded, 0, 12, 100), expected);
  EXPECT_TRUE(d.decode(encoded, 5, 5, 0).empty());
}

TEST_F(UnifiedRnntDecoderTest, ConsecutiveRangesDecodeAsOneAndResetStartsFromTheBlank) {
  auto whole = decoder();
  auto pieces = decoder();
  const MLMultiArray encoded = encoderOutput(kFrames);
  const auto all = whole.decode(encoded, 0, 12, 0);
  std::vector<Emission> joined;
  // The cut at 2 falls inside the run of 3s and the cut at 5 inside the run of 5s, where lost
  // state would emit a word twice. The empty range {2, 2} must change nothing.
  for (auto [begin, end] : {std::pair{0, 2}, {2, 2}, {2, 5}, {5, 9}, {9, 12}}) {
    const auto part = pieces.decode(encoded, begin, end, 0);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, all);
  // The state carries the last word: frame 2 repeats token 3 after frame 1.
  auto carried = decoder();
  carried.decode(encoded, 0, 2, 0);
  EXPECT_TRUE(carried.decode(encoded, 2, 3, 0).empty());
  carried.reset();
  // With the last word forgotten, the same frame now counts as a new 3.
  EXPECT_EQ(carried.decode(encoded, 2, 3, 0), (std::vector<Emission>{{3, 2, 0.75f}}));
}

TEST_F(UnifiedRnntDecoderTest, PerFrameSymbolLimit) {
  // A chatty joint never answers blank while a burst sounds.
  const MLMultiArray encoded = encoderOutput({0, 4, 0});
  // Limit 3 gives 4, 5, 6, all at frame 1, and limit 0 gives nothing. The silent frames on either
  // side add no tokens.
  for (int64_t limit : {10, 3, 1, 0}) {
    SCOPED_TRACE(limit);
    auto d = decoder({.chatty = true}, limit);
    const auto emissions = d.decode(encoded, 0, 3, 0);
    ASSERT_EQ(emissions.size(), size_t(limit));
    for (size_t i = 0; i < emissions.size(); ++i) {
      EXPECT_EQ(emissions[i].frame, 1);
      EXPECT_EQ(emissions[i].token, int64_t(4 + i));  // after the blank the heard token, then last + 1
    }
  }
}

TEST_F(UnifiedRnntDecoderTest, JointWithoutProbabilityGivesZero) {
  auto d = decoder({.jointGivesProbability = false});
  EXPECT_EQ(d.decode(encoderOutput({6}), 0, 1, 0), (std::vector<Emission>{{6, 0, 0.0f}}));
}

TEST_F(UnifiedRnntDecoderTest, MissingOutputsFailWithTheirMessages) {
  struct Row {
    support::UnifiedModelOptions options;
    std::string message;
  };
  // The first row fails in the prediction network, before the joint is asked at all; the second
  // gets through that and fails at the first joint answer.
  const Row rows[] = {{{.decoderGivesState = false}, "ASR processing failed: Unified decoder failed"},
                      {{.jointGivesTokenId = false}, "ASR processing failed: Unified joint decision missing token_id"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto d = decoder(row.options);
    try {
      d.decode(encoderOutput({1}), 0, 1, 0);
      // Reached only when decode did not throw. FAIL returns from the test, and an exception of
      // another type passes the handler and fails the test as well.
      FAIL() << "decoded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), row.message);
    }
  }
}

}  // namespace
}  // namespace aurelo
