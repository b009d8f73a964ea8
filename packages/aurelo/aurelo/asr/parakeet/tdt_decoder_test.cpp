// The greedy TDT decoder's rules, driven by scripted joint answers through
// in-process models: frame advance, symbol budget, token cap, dropped tokens
// and time jumps, the last-window flush, emission gating, the prediction
// network's state carry, the script filter and the English blocklist.
#include "aurelo/asr/parakeet/tdt_decoder.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/tdt_test_models.h"
#include "aurelo/shared/token_language_filter.h"
#include "dispatch/cancellation_error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::CountingPredictor;
using testing::JointStep;
using testing::ScriptedJoint;

// Has to equal the blank id of the default TdtConfig, because decode does not set it; otherwise
// the scripted blanks would count as tokens.
constexpr int kBlank = 8192;
// Equals the default window's frame count, giving shape [1, 4, 4]. EncoderFrameView tries axis 1
// first, so hidden is still found on axis 1.
constexpr int kHidden = 4;

// The default bin 1 moves time by one frame; bins 0 and 2 in these tests likewise stand for zero
// and two frames.
JointStep blank(int bin = 1) { return JointStep{.token = kBlank, .durationBin = bin}; }
JointStep token(int id, int bin = 1) { return JointStep{.token = id, .durationBin = bin}; }

// [1, H, T] whose every element of frame t holds t.
std::shared_ptr<MLMultiArray> frameIndexEncoder(int frames) {
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kHidden, frames},
                                              MLMultiArrayDataType::float32);
  // The flat index is row-major: with 3 frames, row 1 of frame 2 is element 1 * 3 + 2 = 5. Any
  // copied hidden vector thus names its frame by value.
  for (int h = 0; h < kHidden; ++h)
    for (int t = 0; t < frames; ++t) array->setValue(int64_t(h) * frames + t, t);
  return array;
}

// Settings of one decode call. An absent encoderLength or actualFrames falls back to frames, so a
// test names only what differs from a full, non-final window.
struct Window {
  int frames = 4;
  std::optional<int> encoderLength;
  std::optional<int> actualFrames;
  int contextFrameAdjustment = 0;
  int globalFrameOffset = 0;
  bool isLastChunk = false;
  std::optional<Language> language;
  const Vocabulary* vocabulary = nullptr;
  std::optional<int> emitAfter;
  std::optional<int> startOverride;
  TdtConfig tdt = TdtConfig::defaults();
};

class TdtDecoderTest : public support::TempHomeTest {
 protected:
  // Each call replaces the joint, so joint->frames() covers the latest decode alone. The predictor
  // is kept, so its targets() pile up over all decodes of a test.
  TdtHypothesis decode(const std::vector<JointStep>& steps, TdtDecoderState& state,
                       const Window& w = {}, std::stop_token stop = {},
                       std::function<void(size_t)> onJointCall = nullptr) {
    joint = std::make_shared<ScriptedJoint>(steps, std::move(onJointCall));
    auto jointModel = testing::loadRegistered(tempHome.root() / "Joint.mlmodelc", joint);
    auto decoderModel = testing::loadRegistered(tempHome.root() / "Decoder.mlmodelc", predictor);
    ASRConfig config;
    config.encoderHiddenSize = kHidden;
    config.tdtConfig = w.tdt;
    TdtDecoderV3 decoder(config);
    return decoder.decodeWithTimings(
        frameIndexEncoder(w.frames), w.encoderLength.value_or(w.frames),
        w.actualFrames.value_or(w.frames), *decoderModel, *jointModel, state,
        w.contextFrameAdjustment, w.isLastChunk, w.globalFrameOffset, w.language, w.vocabulary,
        w.emitAfter, w.startOverride, stop);
  }

  // Two decoder layers; tests that loop over rows build their own state instead, so no time jump
  // or token leaks from one row to the next.
  TdtDecoderState state{2};
  std::shared_ptr<ScriptedJoint> joint;
  std::shared_ptr<CountingPredictor> predictor = std::make_shared<CountingPredictor>();
};

TEST_F(TdtDecoderTest, BlankFramesAreEachVisitedOnceAndEmitNothing) {
  // The last scripted step repeats once the script runs out, so one entry answers all ten frames.
  // A blank of duration 0 must still advance by one frame, or frame 0 would be visited again.
  auto h = decode({blank(0)}, state, {.frames = 10});
  EXPECT_EQ(joint->frames(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_EQ(predictor->targets(),
            (std::vector<int>{kBlank}));  // priming only: blanks never run the network
}

// A time jump of 20 starts past a window of 10 frames, and an encoder length of 1 is too short.
// Both return before the priming run, which is why the predictor has seen no target at the end.
TEST_F(TdtDecoderTest, TooFewFramesOrLateStartLeaveTheStateUntouched) {
  state.timeJump = 20;
  auto late = decode({token(5)}, state, {.frames = 10});
  EXPECT_TRUE(late.ySequence.empty());
  EXPECT_EQ(state.timeJump, 20);
  EXPECT_TRUE(joint->frames().empty());

  state.timeJump = 3;
  auto tiny = decode({token(5)}, state, {.frames = 10, .encoderLength = 1});
  EXPECT_TRUE(tiny.ySequence.empty());
  EXPECT_EQ(state.timeJump, 3);
  EXPECT_TRUE(predictor->targets().empty());
}

// Without a time jump the context alone is the start. Otherwise the two are added: 4 + 2 = 6, and
// -3 + 2 = -1 is raised to 0. Jump 0 with context 0 is a case of its own that starts at 25, and an
// override of 7 beats even that.
TEST_F(TdtDecoderTest, StartFrameFollowsTimeJumpContextAndOverride) {
  struct Row {
    std::optional<int> timeJump;
    int context;
    std::optional<int> override;
    int expectedStart;
  } rows[] = {{std::nullopt, 3, std::nullopt, 3},
              {0, 0, std::nullopt, 25},
              {-3, 2, std::nullopt, 0},
              {4, 2, std::nullopt, 6},
              {0, 0, 7, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expectedStart);
    TdtDecoderState s(2);
    s.timeJump = row.timeJump;
    // 40 frames keep the largest expected start, 25, inside the window; a shorter one would return
    // early with no joint call to inspect.
    decode({blank()}, s,
           {.frames = 40, .contextFrameAdjustment = row.context, .startOverride = row.override});
    // Must be an ASSERT: front() on an empty vector is undefined.
    ASSERT_FALSE(joint->frames().empty());
    EXPECT_EQ(joint->frames().front(), row.expectedStart);
  }
}

// Token 5 stays on frame 0. Token 6 is the second with duration 0 there, so time is pushed on by
// one and its recorded duration is 1, not the 0 that the joint answered.
TEST_F(TdtDecoderTest, DurationZeroTokensShareAFrameThenAdvance) {
  auto h = decode({token(5, 0), token(6, 0), blank()}, state);
  EXPECT_EQ(joint->frames(), (std::vector<int>{0, 0, 1, 2, 3}));
  EXPECT_EQ(h.ySequence, (std::vector<int>{5, 6}));
  EXPECT_EQ(h.timestamps, (std::vector<int>{0, 0}));
  EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 1}));
  EXPECT_EQ(predictor->targets(), (std::vector<int>{kBlank, 5, 6}));
}

// With a budget of one symbol, token 5 already forces the advance, so token 6 lands on frame 1
// instead of sharing frame 0.
TEST_F(TdtDecoderTest, OneSymbolPerStepForcesAnAdvance) {
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 1;
  auto h = decode({token(5, 0), token(6, 0), blank()}, state, {.tdt = tdt});
  EXPECT_EQ(h.timestamps, (std::vector<int>{0, 1}));
}

// The token at frame 3 with duration 2 ends at 5, one past the 4 frames, hence a time jump of 5 -
// 4 = 1. It must leave no trace: neither lastToken nor the prediction network sees it.
TEST_F(TdtDecoderTest, TokenRunningPastTheWindowIsDroppedAndBecomesTheTimeJump) {
  auto h = decode({blank(), blank(), blank(), token(5, 2)}, state);
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_FALSE(h.lastToken.has_value());
  EXPECT_EQ(state.timeJump, 1);
  EXPECT_EQ(predictor->targets(), (std::vector<int>{kBlank}));
}

// The first four calls are the main pass, which drops the token at frame 3. The flush asks again
// at frame 3, emits token 5, then stops after five blanks taken at frames 3, 2, 3, 3 and 2: 4 + 1
// + 5 = 10 calls.
TEST_F(TdtDecoderTest, LastWindowFlushEmitsTheDroppedTokenThenStopsOnBlanks) {
  auto h = decode({blank(), blank(), blank(), token(5, 2), token(5, 2), blank()}, state,
                  {.isLastChunk = true});
  EXPECT_EQ(joint->frames(), (std::vector<int>{0, 1, 2, 3, 3, 3, 2, 3, 3, 2}));
  EXPECT_EQ(h.ySequence, (std::vector<int>{5}));
  EXPECT_EQ(h.timestamps, (std::vector<int>{3}));
  EXPECT_EQ(h.tokenDurations, (std::vector<int>{2}));
  EXPECT_FALSE(state.timeJump.has_value());
}

// Four blanks use up the main pass, so the fifth answer serves the flush alone. Blanks end it
// after 5 calls, and tokens after the default budget of 10 steps.
TEST_F(TdtDecoderTest, FlushIsBoundedByBlankLimitAndStepBudget) {
  struct Row {
    JointStep flushAnswer;
    size_t flushCalls;
    size_t emitted;
  } rows[] = {{blank(), 5, 0}, {token(5), 10, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flushCalls);
    TdtDecoderState s(2);
    auto h = decode({blank(), blank(), blank(), blank(), row.flushAnswer}, s,
                    {.globalFrameOffset = 50, .isLastChunk = true});
    EXPECT_EQ(joint->frames().size(), 4 + row.flushCalls);
    EXPECT_EQ(h.ySequence.size(), row.emitted);
    // Even ten tokens in a row may not be stamped beyond the window's last frame, 50 + 3.
    for (int stamp : h.timestamps) EXPECT_LE(stamp, 50 + 3);
  }
}

// At two zero-duration tokens a frame, 150 tokens reach frame 75, and 75 - 100 = -25. In the
// 3-frame row the forced advance stops at the last frame, so time rests at 2 and the jump is 2 - 3
// = -1; there the cap alone ends the loop.
TEST_F(TdtDecoderTest, TokenCapBoundsAModelThatNeverAdvances) {
  TdtConfig oneSymbol;
  oneSymbol.maxSymbolsPerStep = 1;
  struct Row {
    int frames;
    TdtConfig tdt;
    int expectedTimeJump;
  } rows[] = {{100, TdtConfig::defaults(), -25}, {3, oneSymbol, -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frames);
    TdtDecoderState s(2);
    auto h = decode({token(5, 0)}, s, {.frames = row.frames, .tdt = row.tdt});
    EXPECT_EQ(h.ySequence.size(), 150u);
    EXPECT_EQ(s.timeJump, row.expectedTimeJump);
  }
}

// The tokens fall on global frames 100 and 101, far before 1000. They still have to run the
// prediction network and set lastToken, since later decisions depend on them.
TEST_F(TdtDecoderTest, TokensBeforeTheEmissionFrameAreDecidedButNotEmitted) {
  auto h =
      decode({token(5), token(6), blank()}, state, {.globalFrameOffset = 100, .emitAfter = 1000});
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_EQ(h.lastToken, 6);
  EXPECT_EQ(state.lastToken, 6);
  EXPECT_EQ(predictor->targets(), (std::vector<int>{kBlank, 5, 6}));
}

// Stamps are 40 + 0 and 40 + 1. A NaN probability becomes confidence 0, which keeps it from
// turning the whole score into NaN.
TEST_F(TdtDecoderTest, TimestampsCarryTheGlobalOffsetAndScoreSumsConfidences) {
  auto h = decode({JointStep{.token = 5, .probability = 0.5f},
                   JointStep{.token = 6, .probability = NAN}, blank()},
                  state, {.globalFrameOffset = 40});
  EXPECT_EQ(h.timestamps, (std::vector<int>{40, 41}));
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_FLOAT_EQ(h.score, 0.5f);
}

TEST_F(TdtDecoderTest, StateCarriesLstmInPlaceAndPunctuationDropsTheCachedOutput) {
  auto hidden = state.hiddenState;
  decode({token(5), blank()}, state);
  EXPECT_EQ(state.hiddenState, hidden);  // written in place
  EXPECT_EQ((*hidden)[0], 2.0);          // priming and one token
  ASSERT_TRUE(state.predictorOutput);
  // The first decode ends with a time jump of 0. Context 1 makes this one start at frame 1; with
  // context 0 the start would be 25, past the window, and nothing would be decoded.
  decode({blank()}, state, {.contextFrameAdjustment = 1});
  EXPECT_EQ(predictor->targets(), (std::vector<int>{kBlank, 5}));  // no priming, no re-run

  // After 7883 the cached output is dropped but the token is kept, so the next window runs the
  // network on 7883 once more.
  TdtDecoderState punctuated(2);
  decode({token(7883), blank()}, punctuated);
  EXPECT_FALSE(punctuated.predictorOutput);
  EXPECT_EQ(punctuated.lastToken, 7883);
  decode({blank()}, punctuated, {.contextFrameAdjustment = 1});
  // The list spans all four decodes: blank and 5 from the first, none from the second, blank and
  // 7883 from the third, and the repeated 7883 from the fourth.
  EXPECT_EQ(predictor->targets(), (std::vector<int>{kBlank, 5, kBlank, 7883, 7883}));
  EXPECT_EQ(joint->decoderInputs().front(), 7883);
}

// The copy is taken before the reset to show that the zeros arrive through the shared array.
TEST_F(TdtDecoderTest, ResetStartsTheStreamAfresh) {
  decode({token(5), blank()}, state);
  TdtDecoderState copy = state;
  state.reset();
  EXPECT_EQ((*copy.hiddenState)[0], 0.0);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
}

// The literal for 1502 is split because a hex escape takes in every hex digit that follows: the
// "a" of "and" would join the last byte. The other words start with letters that are not hex
// digits.
const Vocabulary kVocabulary{{506, "\xE2\x96\x81the"},
                             {1502,
                              "\xE2\x96\x81"
                              "and"},
                             {42, "\xE2\x96\x81hola"},
                             {43, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},
                             {44, "\xE2\x96\x81"}};

// The candidates are not sorted by logit, and blank is one of them. The joint's own probability of
// 0.9 differs from the softmax values, so a test can tell which of the two was used.
JointStep withTopK(int id) {
  return JointStep{.token = id,
                   .probability = 0.9f,
                   .topKIds = std::vector<int>{506, kBlank, 1502, 42, 43},
                   .topKLogits = std::vector<float>{5, 4, 3.5f, 2, 3}};
}

// 506 and 1502 are blocked, blank is no replacement, and 43 has the wrong script despite its
// higher logit, which leaves 42. Its confidence is a softmax over all five candidates: e^-3 /
// 1.776, about 0.028.
TEST_F(TdtDecoderTest, EnglishBlocklistAppliesToOtherLatinLanguagesOnly) {
  auto spanish = decode({withTopK(506), blank()}, state,
                        {.language = Language::spanish, .vocabulary = &kVocabulary});
  ASSERT_EQ(spanish.ySequence, (std::vector<int>{42}));
  double sum = 0;
  for (float l : {5.f, 4.f, 3.5f, 2.f, 3.f}) sum += std::exp(l - 5.0);
  EXPECT_NEAR(spanish.tokenConfidences[0], std::exp(2.0 - 5.0) / sum, 1e-6);

  TdtDecoderState s(2);
  auto english = decode({withTopK(506), blank()}, s,
                        {.language = Language::english, .vocabulary = &kVocabulary});
  EXPECT_EQ(english.ySequence, (std::vector<int>{506}));
  EXPECT_FLOAT_EQ(english.tokenConfidences[0], 0.9f);
}

// 42 is Latin, so Russian swaps it for 43. The rows further down need no swap: 44 is accepted as
// it is, 43 already has the right script, and without a language there is no filter.
TEST_F(TdtDecoderTest, ScriptFilterSwapsForASameScriptCandidate) {
  auto russian = decode({withTopK(42), blank()}, state,
                        {.language = Language::russian, .vocabulary = &kVocabulary});
  auto expected = TokenLanguageFilter::filterTopK({506, kBlank, 1502, 42, 43}, {5, 4, 3.5f, 2, 3},
                                                  kVocabulary, Script::cyrillic);
  ASSERT_TRUE(expected);
  EXPECT_EQ(russian.ySequence, (std::vector<int>{43}));
  EXPECT_FLOAT_EQ(russian.tokenConfidences[0], expected->probability);

  struct Row {
    int token;
    std::optional<Language> language;
  } unchanged[] = {{44, Language::russian}, {43, Language::russian}, {42, std::nullopt}};
  for (const Row& row : unchanged) {
    SCOPED_TRACE(row.token);
    TdtDecoderState s(2);
    auto h = decode({withTopK(row.token), blank()}, s,
                    {.language = row.language, .vocabulary = &kVocabulary});
    EXPECT_EQ(h.ySequence, (std::vector<int>{row.token}));
  }
}

TEST_F(TdtDecoderTest, CancellationStopsBeforeTheNextStep) {
  std::stop_source source;
  source.request_stop();
  // A jump of 2 lies inside the 4-frame window, so the early return for a late start cannot hide
  // the cancellation.
  state.timeJump = 2;
  EXPECT_THROW(decode({token(5)}, state, {}, source.get_token()), dispatch::CancellationError);
  EXPECT_EQ(state.timeJump, 2);
  EXPECT_TRUE(joint->frames().empty());
}

// The stop is requested during call N and noticed before call N + 1, so exactly N calls are
// counted. Four frames take four main-pass calls, which puts call 6 in the flush.
TEST_F(TdtDecoderTest, CancellationDuringADecodeStopsAtTheNextStep) {
  struct Row {
    std::vector<JointStep> steps;
    bool isLastChunk;
    size_t stopAtCall;
  } rows[] = {{{token(5), token(6), blank()}, false, 2},         // between main-pass steps
              {{blank(0)}, false, 3},                            // inside a blank run
              {{blank(), blank(), blank(), blank()}, true, 6}};  // in the flush
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stopAtCall);
    std::stop_source source;
    TdtDecoderState s(2);
    EXPECT_THROW(
        decode(row.steps, s, {.frames = 4, .isLastChunk = row.isLastChunk}, source.get_token(),
               [&](size_t call) {
                 if (call == row.stopAtCall) source.request_stop();
               }),
        dispatch::CancellationError);
    EXPECT_EQ(joint->frames().size(), row.stopAtCall);
    // The first row has decided token 5 by then, yet lastToken is empty: it and the time jump are
    // stored only when a decode completes.
    EXPECT_FALSE(s.timeJump || s.lastToken);
  }
}

TEST_F(TdtDecoderTest, MissingDecoderOutputFails) {
  // Replaced before decode runs, because decode loads whichever predictor the fixture holds at
  // that moment.
  predictor = std::make_shared<CountingPredictor>(false);
  try {
    decode({token(5)}, state);
    FAIL() << "expected a failure";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: Invalid decoder output");
  }
}

// The defaults carry another blank id, so 1024 must come from the adaptation, while the cap of 150
// tokens has to pass unchanged into the v3 decoder.
TEST(TdtDecoderV2, DecodesWithBlank1024AndKeepsTheRest) {
  ASRConfig config(16000, TdtConfig::defaults(), 1024, 0, true, 480000, true, false);
  TdtDecoderV2 v2(config);
  EXPECT_EQ(v2.config().tdtConfig.blankId, 1024);
  EXPECT_EQ(v2.config().parallelChunkConcurrency, 1);
  EXPECT_EQ(v2.decoder().config().tdtConfig.maxTokensPerChunk, 150);
}

}  // namespace
}  // namespace aurelo
