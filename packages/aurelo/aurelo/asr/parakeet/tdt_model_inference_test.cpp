// The pieces under one decoding step: encoder frame views over both layouts,
// duration bins, decoder projection layouts, the joint output checks and the
// decoder state's update and reset.
#include "aurelo/asr/parakeet/tdt_model_inference.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "aurelo/asr/parakeet/tdt_test_models.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Each call makes a new array that the caller shares. Float32 is the default, so tests name a type
// only for integer outputs or to provoke a type error.
std::shared_ptr<MLMultiArray> array(std::vector<int64_t> shape,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// The processingFailed message of `f`, or "" when it does not fail.
template <typename F>
std::string failure(F&& f) {
  // Only ASRError is caught. Another exception type leaves this helper and fails the test itself,
  // so an expected "" means that `f` ran to its end.
  try {
    f();
  } catch (const ASRError& error) {
    return error.message();
  }
  return "";
}

// The third shape, [1, 1024, 1024], fits both layouts, and the expected time axis 2 fixes the tie
// as [1, H, T]. The count is the smaller of the valid length and the time axis: 200 valid frames
// over 188 give 188, while 5 over 1024 give 5.
TEST(EncoderFrameView, ReadsBothLayoutsAndChecksTheShape) {
  struct Row {
    std::vector<int64_t> shape;
    int64_t validLength;
    int timeAxis;
    int64_t count;
  } rows[] = {
      {{1, 1024, 188}, 200, 2, 188}, {{1, 188, 1024}, 200, 1, 188}, {{1, 1024, 1024}, 5, 2, 5}};
  for (const Row& row : rows) {
    EncoderFrameView view(array(row.shape), row.validLength, 1024);
    EXPECT_EQ(view.timeAxis, row.timeAxis);
    EXPECT_EQ(view.count, row.count);
  }
  // Each row breaks one rule and keeps the others, so its message can come from one check alone.
  // The hidden size expected here is 4, and the float16 row pins the raw type code in the message.
  struct Bad {
    std::shared_ptr<MLMultiArray> output;
    int64_t validLength;
    std::string message;
  } bad[] = {{array({1, 1024}), 5, "Invalid encoder output shape: [1, 1024]"},
             {array({2, 4, 3}), 5, "Unsupported batch dimension: 2"},
             {array({1, 3, 5}), 5, "Encoder hidden size mismatch: [1, 3, 5], expected 4"},
             {array({1, 4, 5}), 0, "Encoder output has no frames"},
             {array({1, 4, 5}, MLMultiArrayDataType::float16), 5,
              "Unsupported encoder output type: 65552"}};
  for (const Bad& row : bad)
    EXPECT_EQ(failure([&] { EncoderFrameView(row.output, row.validLength, 4); }), row.message);
}

TEST(EncoderFrameView, CopiesAFrameThroughStrides) {
  // With time on axis 1 a frame is contiguous: frame 2 starts at element 2 * 3 = 6 and holds 6, 7,
  // 8.
  auto output = array({1, 5, 3});  // [1, T = 5, H = 3]
  for (int64_t k = 0; k < 15; ++k) output->setValue(k, double(k));
  EncoderFrameView view(output, 5, 3);
  // The -1 filler shows that a destination stride of 2 writes slots 0, 2 and 4 and leaves the gaps
  // untouched.
  std::vector<float> destination(6, -1);
  view.copyFrame(2, destination.data(), 2);
  EXPECT_EQ(destination, (std::vector<float>{6, -1, 7, -1, 8, -1}));
  // Index 5 equals the frame count, so this is the first index past the end.
  EXPECT_EQ(failure([&] { view.copyFrame(5, destination.data(), 1); }),
            "Encoder frame index out of range: 5");
}

// [1, H, T]: frames read through blocks gathered along time, in any order,
// across block edges and in the short last block, give the element reads.
TEST(EncoderFrameView, ReadsFramesAcrossTimeInAnyOrder) {
  // 37 frames are two blocks of 16 and a rest of 5, so the last block is shorter than
  // kBlockFrames.
  const int64_t H = 42, T = 37;
  auto output = array({1, H, T});
  // Halves of integers below 997 are exact in float, so the vectors can be compared for equality.
  // Neighbouring elements always differ, which exposes a read that is off by one frame.
  for (int64_t k = 0; k < H * T; ++k) output->setValue(k, double(k % 997) * 0.5);
  EncoderFrameView view(output, T, H);
  // 15 and 16 lie on both sides of a block edge, 36 is the last frame, and 3 after 36 steps
  // backwards, so a block gathered earlier must not be served for the wrong frames.
  for (int64_t frame : {0, 15, 16, 36, 3, 20, 35, 1}) {
    SCOPED_TRACE(frame);
    std::vector<float> got(size_t(2 * H), -1), want(size_t(2 * H), -1);
    view.copyFrame(frame, got.data(), 2);
    // Expected values bypass the view: in row-major [1, H, T], element h of a frame is at h * T +
    // frame.
    for (int64_t h = 0; h < H; ++h) want[size_t(2 * h)] = float((*output)[h * T + frame]);
    EXPECT_EQ(got, want);
  }
}

TEST(TdtDurationMapping, MapsBinsInRangeOnly) {
  // The bins equal their own indices, so bin 4 gives 4 frames; 5 is the first index past the end
  // and -1 the first below it.
  const std::vector<int> bins{0, 1, 2, 3, 4};
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
  EXPECT_EQ(failure([&] { TdtDurationMapping::mapDurationBin(5, bins); }),
            "Duration bin index out of range: 5");
  EXPECT_EQ(failure([&] { TdtDurationMapping::mapDurationBin(-1, bins); }),
            "Duration bin index out of range: -1");
}

// The two accepted shapes hold their 640 values in the same flat order, so element 639 must still
// be 639 after the result becomes [1, 640, 1]. A null destination asks for a new array.
TEST(NormalizeDecoderProjection, AcceptsBothLayoutsAndChecksTheRest) {
  for (std::vector<int64_t> shape :
       {std::vector<int64_t>{1, 1, 640}, std::vector<int64_t>{1, 640, 1}}) {
    auto projection = array(shape);
    for (int64_t k = 0; k < 640; ++k) projection->setValue(k, double(k));
    auto step = TdtModelInference::normalizeDecoderProjection(*projection, nullptr);
    EXPECT_EQ(step->shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ((*step)[639], 639.0);
  }
  EXPECT_EQ(failure([] {
              TdtModelInference::normalizeDecoderProjection(*array({1, 640, 2}), nullptr);
            }),
            "Decoder projection time axis must be 1: [1, 640, 2]");
  EXPECT_EQ(failure([] {
              TdtModelInference::normalizeDecoderProjection(*array({1, 640}), nullptr);
            }),
            "Invalid decoder projection rank: [1, 640]");
  // [1, 1, 640] is fine as a projection but refused as a destination, because the destination is
  // the joint's input and must already be [1, 640, 1].
  EXPECT_EQ(
      failure([] {
        TdtModelInference::normalizeDecoderProjection(*array({1, 1, 640}), array({1, 1, 640}));
      }),
      "Prepared decoder step shape mismatch: 1x1x640");
}

class JointCheckTest : public support::TempHomeTest {
 protected:
  // Runs one joint step against a model that answers `step`, and returns the failure message or
  // "". The encoder is [1, 4, 2], so the view has hidden size 4 and two frames, and the step reads
  // the last one, index 1.
  std::string run(testing::JointStep step, bool needsTopK) {
    auto model = testing::loadRegistered(
        tempHome.root() / "J.mlmodelc",
        std::make_shared<testing::ScriptedJoint>(std::vector<testing::JointStep>{step}));
    auto encoder = array({1, 4, 2});
    EncoderFrameView view(encoder, 2, 4);
    auto encoderStep = array({1, 4, 1});
    auto decoderStep = array({1, 640, 1});
    // The provider wraps the same `encoderStep` whose data pointer is passed below as the
    // destination, so the frame copied there is what the model receives.
    ReusableJointInputProvider provider(encoderStep, decoderStep);
    TdtModelInference inference;
    return failure([&] {
      inference.runJointPrepared(view, 1, *decoderStep, *model, *encoderStep,
                                 static_cast<float*>(encoderStep->dataPointer()), 1, provider,
                                 array({1, 1, 1}, MLMultiArrayDataType::int32), array({1, 1, 1}),
                                 array({1, 1, 1}, MLMultiArrayDataType::int32), needsTopK);
    });
  }
};

TEST_F(JointCheckTest, TopKOutputsMustComeAsAPairWhenWanted) {
  testing::JointStep idsOnly{.token = 3, .topKIds = std::vector<int>{1, 2}};
  EXPECT_EQ(run(idsOnly, true),
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  // The same lone ids pass when top-K is not wanted: the pair rule applies on request only.
  EXPECT_EQ(run(idsOnly, false), "");
  testing::JointStep uneven{
      .token = 3, .topKIds = std::vector<int>{1, 2}, .topKLogits = std::vector<float>{1}};
  EXPECT_EQ(run(uneven, true), "Joint decision top-K length mismatch: 2 vs 1");
}

TEST(TdtDecoderState, UpdateTakesOnlyTheArraysPresent) {
  TdtDecoderState state(1);
  auto cell = state.cellState;
  auto h = array({1, 1, 640});
  // The provider holds "h_out" but no "c_out". Comparing the shared pointers shows that the state
  // takes over the given array itself and keeps its old cell array.
  state.update(coreml::MLDictionaryFeatureProvider({{"h_out", MLFeatureValue::featureValue(h)}}));
  EXPECT_EQ(state.hiddenState, h);
  EXPECT_EQ(state.cellState, cell);
  EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{1, 1, 640}));
  // The argument of make becomes the first dimension of the state arrays.
  EXPECT_EQ(TdtDecoderState::make(2).cellState->shape(), (std::vector<int64_t>{2, 1, 640}));
}

}  // namespace
}  // namespace aurelo
