// Streaming speech events for scripted probability sequences.
#include <gtest/gtest.h>

#include "aurelo/vad/vad_manager.h"
#include "aurelo/vad/vad_test_model.h"

namespace aurelo {
namespace {

using testing::ScriptedVadModel;
using Kind = VadStreamEvent::Kind;

struct Step {
  size_t chunk;  // index of the chunk that reported it
  Kind kind;
  int64_t sampleIndex;
};

// std::vector's equality, which EXPECT_EQ applies to whole event lists, needs this for the
// elements.
bool operator==(const Step& a, const Step& b) {
  return a.chunk == b.chunk && a.kind == b.kind && a.sampleIndex == b.sampleIndex;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Step;
// otherwise a failed comparison prints raw bytes.
void PrintTo(const Step& step, std::ostream* out) {
  *out << "{chunk " << step.chunk << (step.kind == Kind::speechStart ? ", start " : ", end ") << step.sampleIndex
       << "}";
}

class VadStreaming : public ::testing::Test {
 protected:
  // Feeds one chunk per probability (each chunk filled with it) and
  // collects the events in order.
  std::vector<Step> run(const std::vector<float>& probabilities, const VadSegmentationConfig& config = {},
                        size_t chunkLength = 4096) {
    std::vector<Step> steps;
    // The manager is shared by successive runs, so a fresh state is what keeps one scripted stream
    // from leaking into the next.
    VadStreamState state = VadManager::makeStreamState();
    for (size_t i = 0; i < probabilities.size(); ++i) {
      const VadStreamResult result =
          manager.processStreamingChunk(std::vector<float>(chunkLength, probabilities[i]), state, config);
      // Exact float equality holds because the scripted model hands back a sample of the chunk
      // without arithmetic.
      EXPECT_EQ(result.probability, probabilities[i]);
      EXPECT_EQ(result.state.processedSamples, int64_t((i + 1) * chunkLength));
      // The chunk index is kept next to the sample index because the two differ: an end is
      // reported several chunks after the sample it names.
      if (result.event) steps.push_back({i, result.event->kind, result.event->sampleIndex});
      // Handing the new state on is what links the chunks; without it each call would look like
      // the first of a stream.
      state = result.state;
    }
    return steps;
  }

  VadManager manager{VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>())};
};

TEST_F(VadStreaming, ReportsStartsAndEndsInOrder) {
  // With the default threshold of 0.85, S is speech and Q is silence, while M falls below the
  // threshold but not low enough to count as silence.
  const float S = 0.9f, Q = 0.1f, M = 0.8f;
  struct Row {
    const char* name;
    std::vector<float> probabilities;
    VadSegmentationConfig config;
    std::vector<Step> expected;
  };
  // A start is the chunk's first sample less 1600 of padding, not below 0: the fifth chunk gives
  // 16384 - 1600 = 14784. An end is the count after the first silent chunk, less that chunk, plus
  // padding: 8192 - 4096 + 1600 = 5696. In the explicit threshold row, 0.56 starts speech though
  // it is under 0.85, because setting the negative threshold also moves the speech threshold.
  const std::vector<Row> rows{
      {"speech in the first chunk starts at 0", {S, S}, {}, {{0, Kind::speechStart, 0}}},
      {"speech in the fifth chunk starts one padding early", {Q, Q, Q, Q, S}, {}, {{4, Kind::speechStart, 14784}}},
      {"the fourth silent chunk ends speech",
       {S, Q, Q, Q, Q},
       {},
       {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 8192 + 1600 - 4096}}},
      {"in between neither ends nor resumes a pending silence",
       {S, Q, M, Q, Q, Q},
       {},
       {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 8192 + 1600 - 4096}}},
      {"speech cancels a pending silence",
       {S, Q, Q, S, Q, Q, Q, Q},
       {},
       {{0, Kind::speechStart, 0}, {7, Kind::speechEnd, 20480 + 1600 - 4096}}},
      {"silence before any speech does nothing", {Q, Q, Q, Q, Q, M}, {}, {}},
      {"speech starts again after an end",
       {S, Q, Q, Q, Q, S},
       {},
       {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 5696}, {5, Kind::speechStart, 20480 - 1600}}},
      {"explicit negative threshold",
       {0.5f, 0.56f, 0.45f, 0.39f, 0.39f, 0.39f, 0.39f},
       VadSegmentationConfig({.negativeThreshold = 0.4f}),
       {{1, Kind::speechStart, 4096 - 1600}, {6, Kind::speechEnd, 16384 + 1600 - 4096}}},
      {"no minimum silence ends at once",
       {S, Q},
       VadSegmentationConfig({.minSilenceDuration = 0, .speechPadding = 0}),
       {{0, Kind::speechStart, 0}, {1, Kind::speechEnd, 4096}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.probabilities, row.config), row.expected);
  }
}

TEST_F(VadStreaming, CountsTheSamplesAsGiven) {
  // 1,000-sample chunks: the model sees 4096, the count grows by 1,000.
  EXPECT_EQ(run({0.1f, 0.9f}, {}, 1000), (std::vector<Step>{{1, Kind::speechStart, 0}}));
  // A hand-made state puts the stream at sample 5000, so the start is 5000 - 1600 = 3400 and the
  // new count 5000 + 1000 = 6000, without the filling up to 4096.
  const VadStreamResult result =
      manager.processStreamingChunk(std::vector<float>(1000, 0.9f), VadStreamState{.processedSamples = 5000});
  ASSERT_TRUE(result.event);
  EXPECT_EQ(result.event->sampleIndex, 3400);
  EXPECT_EQ(result.state.processedSamples, 6000);
  EXPECT_TRUE(result.state.triggered);
}

TEST_F(VadStreaming, RoundsEventTimesWhenAsked) {
  // Stands for a stream that has heard four silent chunks, 4 * 4096 = 16384 samples, without
  // running them.
  const VadStreamState atFifthChunk{.processedSamples = 16384};
  const std::vector<float> speech(4096, 0.9f);
  struct Row {
    bool returnSeconds;
    int decimals;
    std::optional<double> expected;
  };
  // The start at sample 14784 is 14784 / 16000 = 0.924 seconds, which rounds to 0.92, 1.0 and
  // 0.924; without seconds the time stays empty.
  const std::vector<Row> rows{{true, 2, 0.92}, {true, 0, 1.0}, {true, 3, 0.924}, {false, 2, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decimals);
    const VadStreamResult result = manager.processStreamingChunk(speech, atFifthChunk, {}, row.returnSeconds, row.decimals);
    ASSERT_TRUE(result.event);
    EXPECT_TRUE(result.event->isStart());
    EXPECT_EQ(result.event->sampleIndex, 14784);
    EXPECT_EQ(result.event->time, row.expected);
  }
}

TEST_F(VadStreaming, RefusesTimeResolutionsNoTimeCanHave) {
  const VadStreamState atFifthChunk{.processedSamples = 16384};
  const std::vector<float> speech(4096, 0.9f);
  // -1 and 16 lie just outside the accepted range; at 400 a power of ten would no longer fit a
  // double.
  for (int decimals : {-1, 16, 400}) {
    SCOPED_TRACE(decimals);
    try {
      manager.processStreamingChunk(speech, atFifthChunk, {}, true, decimals);
      // Without this line a call that does not throw would let the test pass.
      ADD_FAILURE() << "accepted";
    } catch (const VadError& error) {
      EXPECT_EQ(error.description(),
                "Model processing failed: timeResolution must be 0 to 15 decimals, not " + std::to_string(decimals));
    }
  }
  // Without times the resolution is not used.
  EXPECT_TRUE(manager.processStreamingChunk(speech, atFifthChunk, {}, false, 400).event);
  // 15 is the highest accepted value and must leave 0.924 unchanged.
  EXPECT_EQ(manager.processStreamingChunk(speech, atFifthChunk, {}, true, 15).event->time, 0.924);
}

TEST_F(VadStreaming, CarriesTheModelStateAndKeepsTheCallersOnFailure) {
  VadStreamState state = VadStreamState::initial();
  for (int i = 0; i < 3; ++i) state = manager.processStreamingChunk(std::vector<float>(4096, 0.2f), state).state;
  // The scripted model adds 1 to the hidden state per prediction, so 3 shows that the state went
  // through all three calls.
  EXPECT_EQ(state.modelState.hiddenState[0], 3.0f);
  EXPECT_EQ(state.modelState.context[0], 0.2f);

  VadManager failing(VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>(
                                      ScriptedVadModel::Options{.failure = "stalled"})));
  // A copy taken before the failing call; comparing it afterwards shows that the caller's state
  // was not half updated. The model's own error has to arrive as a VadError.
  const VadStreamState before = state;
  EXPECT_THROW(failing.processStreamingChunk(std::vector<float>(4096, 0.9f), state), VadError);
  EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace aurelo
