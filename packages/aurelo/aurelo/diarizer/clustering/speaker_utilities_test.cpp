/*
 * Checks the speaker database rules on small hand-made vectors whose results can be worked out on
 * paper. Tests that look at log output run on one shared fixture, which captures log lines while a
 * test lives; the aliases of that fixture only give the suites their own names. The other tests
 * call the static functions directly and compare plain values. Vectors with a single non-zero
 * entry serve as embeddings because their distances and averages are easy to predict. Tables of
 * rows cover the boundaries, with a trace naming the row that failed.
 */
#include "aurelo/diarizer/clustering/speaker_utilities.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/uuid.h"
#include "log/log_sink.h"

namespace aurelo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A vector with one non-zero entry: basis(1, 4, 4.0f) is {0, 4, 0, 0}. The index must be below the
// size, as the write is unchecked.
std::vector<float> basis(size_t index, size_t size = 4, float scale = 1.0f) {
  std::vector<float> v(size, 0.0f);
  v[index] = scale;
  return v;
}

// The cast to the clock's own tick is explicit because that tick may be coarser than a
// microsecond, and such a conversion is not implicit.
SpeakerTime at(std::int64_t micros) {
  return SpeakerTime(std::chrono::duration_cast<SpeakerTime::duration>(std::chrono::microseconds(micros)));
}

// The size assertion stops the loop from indexing past the shorter vector. It leaves only this
// helper, so the calling test carries on after a mismatch.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

// The lines SpeakerUtilities wrote while the fixture lived, as
// "<type>: <message>" (a warning is stored as an error type).
class Logged : public ::testing::Test {
 protected:
  // Built afresh from the sink on each call, so a later call also sees the lines written in
  // between. Other categories are skipped to keep the counts in the tests exact.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries()) {
      if (e.category != "SpeakerUtilities") continue;
      out.push_back((e.type == oslog::LogType::error ? "error: " : "other: ") + e.message);
    }
    return out;
  }
  // Must stay declared before scoped_: members are built in this order and destroyed in reverse,
  // so the sink exists before it is installed and until after the scope ends.
  std::shared_ptr<oslog::CaptureSink> sink_ = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped_{sink_};
};

using CosineDistance = Logged;

TEST_F(CosineDistance, Table) {
  // Cosine of 45 degrees. For {2, 0} and {1, 1} the dot product is 2 and the lengths are 2 and
  // 1.414, giving 0.7071 and a distance of about 0.2929.
  const float r = 1 / std::sqrt(2.0f);
  struct Row {
    const char* name;
    std::vector<float> a, b;
    float expected;
  };
  const Row rows[] = {
      {"itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f},
      {"negation", {0.6f, 0.8f}, {-0.6f, -0.8f}, 2.0f},
      {"orthogonal", basis(0), basis(1), 1.0f},
      {"not unit, same direction", {3, 4}, {6, 8}, 0.0f},
      {"45 degrees", {2, 0}, {1, 1}, 1 - r},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(row.a, row.b), row.expected, 1e-6);
  }
  // Ordinary distances, even between vectors that are not unit length, must leave the log
  // untouched.
  EXPECT_TRUE(lines().empty());
}

TEST_F(CosineDistance, NearUnitVectorsUseThePlainDotProduct) {
  // Sums of squares 1.0005 and 0.9995: the dot product is taken as it is,
  // where dividing by the lengths would give exactly 0.
  const std::vector<float> a{std::sqrt(1.0005f), 0};
  const std::vector<float> b{std::sqrt(0.9995f), 0};
  const float dot = a[0] * b[0];
  // Guards the test itself: dot is about 1 - 1.2e-7, only a few float steps below 1. If rounding
  // made it exactly 1, the plain and the divided result would agree and the checks below would
  // prove nothing.
  EXPECT_LT(dot, 1.0f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(a, b), 1 - dot);
  EXPECT_GT(SpeakerUtilities::cosineDistance(a, b), 0.0f);
}

TEST_F(CosineDistance, ImpossibleDistancesAreInfinite) {
  EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>(256, 1), std::vector<float>(255, 1)), kInf);
  EXPECT_EQ(lines(), (std::vector<std::string>{"error: Invalid embeddings: a.count=256, b.count=255"}));
  EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), kInf);
  EXPECT_EQ(SpeakerUtilities::cosineDistance({0, 0}, {1, 0}), kInf);
  EXPECT_EQ(lines().back(), "error: Zero magnitude embedding detected");
  // One line per failed call: unequal lengths, two empty vectors, zero vector. This is also what
  // shows that the empty pair is logged, as its text is not compared.
  EXPECT_EQ(lines().size(), 3u);
}

using ValidateEmbedding = Logged;

TEST_F(ValidateEmbedding, Table) {
  struct Row {
    const char* name;
    std::vector<float> embedding;
    bool valid;
    std::string line;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows fix the order of the checks. A NaN makes the magnitude NaN, which is not above the
  // minimum, so it is reported as low magnitude. An infinite entry gives an infinite magnitude,
  // which passes the minimum and is caught by the later finiteness check. The 0.1 row shows that
  // the minimum itself is refused.
  const Row rows[] = {
      {"empty", {}, false, "error: Empty embedding"},
      {"magnitude exactly 0.1", basis(0, 4, 0.1f), false, "error: Low magnitude embedding: 0.1"},
      {"zero", {0, 0}, false, "error: Low magnitude embedding: 0.0"},
      {"NaN", {1, nan}, false, "error: Low magnitude embedding: nan"},
      {"infinite", {1, kInf}, false, "error: Embedding contains NaN or Inf"},
      {"just above", basis(0, 4, 0.11f), true, ""},
      {"unit", {0.6f, 0.8f}, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lines of earlier rows stay in the sink, so each row is judged by how many it adds.
    const size_t before = lines().size();
    EXPECT_EQ(SpeakerUtilities::validateEmbedding(row.embedding, 0.1f), row.valid);
    if (row.line.empty()) {
      EXPECT_EQ(lines().size(), before);
    } else {
      ASSERT_EQ(lines().size(), before + 1);
      EXPECT_EQ(lines().back(), row.line);
    }
  }
}

TEST(ShouldAssignSpeaker, DecisionTable) {
  struct Row {
    float distance, duration;
    // A reference is enough, since the presets are static objects that outlive the table.
    const AssignmentConfig& config;
    bool assign, update;
    const char* reason;
  };
  const AssignmentConfig& current = AssignmentConfig::current;
  const AssignmentConfig& iOS = AssignmentConfig::iOS;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Very close matches are assigned whatever their duration, even 0 seconds, but update only from
  // 4 seconds on. Otherwise 0.65 is already too far, while 0.45 still updates and durations of 1.0
  // and 4.0 count as long enough. Distance is judged before duration: 1.5 with 0.1 seconds fails
  // both and reports the distance. NaN must end as too far, though it compares false with any
  // bound. A distance of 0.6 lies between the iOS bound of 0.55 and the current one of 0.65.
  const Row rows[] = {
      {0.1f, 0.5f, current, true, false, "Very high confidence match"},
      {0.1f, 4.0f, current, true, true, "Very high confidence match"},
      {0.19f, 0.0f, current, true, false, "Very high confidence match"},
      {0.4f, 5.0f, current, true, true, "Sufficient confidence and duration"},
      {0.45f, 4.0f, current, true, true, "Sufficient confidence and duration"},
      {0.5f, 5.0f, current, true, false, "Sufficient confidence and duration"},
      {0.4f, 3.9f, current, true, false, "Sufficient confidence and duration"},
      {0.4f, 1.0f, current, true, false, "Sufficient confidence and duration"},
      {0.5f, 0.5f, current, false, false, "Duration too short"},
      {0.65f, 5.0f, current, false, false, "Distance too far"},
      {1.5f, 0.1f, current, false, false, "Distance too far"},
      {nan, 5.0f, current, false, false, "Distance too far"},
      {0.6f, 5.0f, iOS, false, false, "Distance too far"},
      {0.6f, 5.0f, current, true, false, "Sufficient confidence and duration"},
  };
  for (const Row& row : rows) {
    // The address of the preset tells apart the two rows with equal numbers, 0.6 and 5.
    SCOPED_TRACE(testing::Message() << row.distance << " " << row.duration << " " << &row.config);
    const AssignmentDecision decision = SpeakerUtilities::shouldAssignSpeaker(row.distance, row.duration, row.config);
    EXPECT_EQ(decision.shouldAssign, row.assign);
    EXPECT_EQ(decision.shouldUpdate, row.update);
    EXPECT_EQ(decision.reason, row.reason);
  }
  EXPECT_FLOAT_EQ(SpeakerUtilities::shouldAssignSpeaker(0.4f, 5, current).confidence, 0.6f);
}

TEST(AssignmentConfig, Presets) {
  for (const AssignmentConfig* config : {&AssignmentConfig::macOS, &AssignmentConfig::current}) {
    EXPECT_EQ(config->maxDistanceForAssignment, 0.65f);
    EXPECT_EQ(config->maxDistanceForUpdate, 0.45f);
    EXPECT_EQ(config->minSpeakerDuration, 4.0f);
    EXPECT_EQ(config->minSegmentDuration, 1.0f);
  }
  EXPECT_EQ(AssignmentConfig::iOS.maxDistanceForAssignment, 0.55f);
}

TEST(FindClosestSpeaker, StrictlyClosestFirstWins) {
  // The first candidate is orthogonal to the query, at distance 1, so a later and closer one has
  // to replace it. The other two tie at about 0.2929.
  const std::vector<Speaker> candidates{Speaker("a", "a", basis(1)), Speaker("b", "b", {1, 1, 0, 0}),
                                        Speaker("c", "c", {1, 1, 0, 0})};
  const auto closest = SpeakerUtilities::findClosestSpeaker(basis(0), candidates);
  ASSERT_TRUE(closest.speaker.has_value());
  EXPECT_EQ(closest.speaker->id, "b");  // ties keep the earlier one
  EXPECT_NEAR(closest.distance, 1 - 1 / std::sqrt(2.0f), 1e-6);

  const auto none = SpeakerUtilities::findClosestSpeaker(basis(0), {});
  EXPECT_FALSE(none.speaker.has_value());
  EXPECT_EQ(none.distance, kInf);
}

using SpeakerCreation = Logged;

TEST_F(SpeakerCreation, ValidationAndCreation) {
  const auto tooShort = SpeakerUtilities::validateSpeakerCreation("4", std::nullopt, 2.5f, {3, 4},
                                                                  AssignmentConfig::current);
  ASSERT_FALSE(tooShort.isSuccess());
  EXPECT_EQ(tooShort.reason(), "Duration 2.5 < minimum 4.0");

  // 4.0 seconds just meets the minimum, so the refusal can only come from the embedding, whose
  // length is 0.01.
  const auto invalid = SpeakerUtilities::validateSpeakerCreation("4", std::nullopt, 4.0f, {0.01f, 0},
                                                                 AssignmentConfig::current);
  ASSERT_FALSE(invalid.isSuccess());
  EXPECT_EQ(invalid.reason(), "Invalid embedding: failed quality checks");

  const auto ok = SpeakerUtilities::validateSpeakerCreation("4", std::nullopt, 4.0f, {3, 4},
                                                            AssignmentConfig::current);
  // Must be an assertion that stops the test: params() may be read only on success.
  ASSERT_TRUE(ok.isSuccess());
  EXPECT_EQ(ok.params().name, "Speaker 4");
  // {3, 4} has length 5, so the stored embedding is the normalized one, not the input.
  expectNear(ok.params().embedding, {0.6f, 0.8f});
  EXPECT_EQ(ok.params().createdAt, ok.params().updatedAt);

  const auto speaker = SpeakerUtilities::createSpeaker("4", "Ada", 6.0f, {3, 4}, AssignmentConfig::current);
  ASSERT_TRUE(speaker.has_value());
  EXPECT_EQ(speaker->id, "4");
  EXPECT_EQ(speaker->name, "Ada");
  EXPECT_EQ(speaker->duration, 6.0f);
  expectNear(speaker->currentEmbedding, {0.6f, 0.8f});
  // Creation counts as the first update, yet leaves the raw history empty.
  EXPECT_EQ(speaker->updateCount, 1);
  EXPECT_TRUE(speaker->rawEmbeddings.empty());
  EXPECT_FALSE(speaker->isPermanent);

  const size_t before = lines().size();
  EXPECT_FALSE(SpeakerUtilities::createSpeaker("5", std::nullopt, 1.0f, {3, 4}, AssignmentConfig::current));
  // A refused creation adds a single line, which carries the reason given by the validation.
  EXPECT_EQ(lines().size(), before + 1);
  EXPECT_EQ(lines().back(), "error: Failed to create speaker: Duration 1.0 < minimum 4.0");
}

using UpdateEmbedding = Logged;

TEST_F(UpdateEmbedding, MovingAverage) {
  // alpha is the weight of the old embedding: 1 keeps its direction, 0 takes over the new one.
  expectNear(*SpeakerUtilities::updateEmbedding({2, 0}, {0, 3}, 1.0f), {1, 0});
  expectNear(*SpeakerUtilities::updateEmbedding({2, 0}, {0, 3}, 0.0f), {0, 1});
  // 0.75 (1, 0) + 0.25 (0, 1) normalized.
  const float length = std::sqrt(0.75f * 0.75f + 0.25f * 0.25f);
  // The inputs have lengths 2 and 3 to show that they are normalized before mixing. The weights
  // then stand 3 to 1, about {0.949, 0.316}; mixing the raw vectors would give 1.5 to 0.75, or 2
  // to 1.
  expectNear(*SpeakerUtilities::updateEmbedding({2, 0}, {0, 3}, 0.75f), {0.75f / length, 0.25f / length});

  struct Row {
    const char* name;
    std::vector<float> current, next;
  };
  const Row failures[] = {
      {"empty current", {}, {1, 0}}, {"lengths differ", {1, 0}, {1, 0, 0}}, {"weak new", {1, 0}, {0.05f, 0}}};
  for (const Row& row : failures) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(row.current, row.next, 0.5f).has_value());
    EXPECT_EQ(lines().back(), "error: Invalid embeddings for update");
  }
}

using RawEmbeddingList = Logged;

TEST_F(RawEmbeddingList, AddingWithCapacity) {
  struct Row {
    size_t existing;
    int capacity;
    size_t expectedCount;
    bool recalculate;
    bool firstDropped;
  };
  // Recalculation is asked for once the new list holds three entries. A full list loses its oldest
  // position and stays at 50. Only one entry is dropped per addition, so a list of 3 with capacity
  // 2 remains at 3 instead of shrinking to the capacity.
  const Row rows[] = {
      {0, 50, 1, false, false}, {1, 50, 2, false, false}, {2, 50, 3, true, false},
      {49, 50, 50, true, false}, {50, 50, 50, true, true}, {3, 2, 3, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.existing << " of " << row.capacity);
    std::vector<RawEmbedding> list;
    for (size_t i = 0; i < row.existing; ++i) list.emplace_back(foundation::newUUIDString(), basis(0), at(0));
    const std::string segment = foundation::newUUIDString();
    const auto added = SpeakerUtilities::addRawEmbedding(list, segment, {0, 2, 0, 0}, at(7), row.capacity);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->updated.size(), row.expectedCount);
    EXPECT_EQ(added->shouldRecalculate, row.recalculate);
    EXPECT_EQ(added->updated.back().segmentId, segment);
    // Stored normalized. Exact comparison works here because 2 / 2 is exactly 1.
    EXPECT_EQ(added->updated.back().embedding, basis(1));
    EXPECT_EQ(added->updated.back().timestamp, at(7));
    // Skips the short lists: in an empty one list[0] would not exist, and the front of the result
    // would be the new entry.
    if (row.existing > 1) {
      EXPECT_EQ(added->updated.front().segmentId, list[row.firstDropped ? 1 : 0].segmentId);
    }
  }

  const std::string segment = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, segment, {0.01f, 0}, at(0), 50).has_value());
  EXPECT_EQ(lines().back(), "error: Invalid embedding for segment " + segment);
}

TEST(RawEmbeddingRemoval, FirstMatchOnly) {
  const std::string twice = foundation::newUUIDString();
  // Both entries share one id, so only the timestamps show which of them was removed.
  const std::vector<RawEmbedding> list{RawEmbedding(twice, basis(0), at(1)), RawEmbedding(twice, basis(1), at(2))};
  const auto removed = SpeakerUtilities::removeRawEmbedding(list, twice);
  ASSERT_TRUE(removed.removed.has_value());
  EXPECT_EQ(removed.removed->timestamp, at(1));
  ASSERT_EQ(removed.updated.size(), 1u);
  EXPECT_TRUE(removed.shouldRecalculate);

  const auto last = SpeakerUtilities::removeRawEmbedding(removed.updated, twice);
  EXPECT_TRUE(last.updated.empty());
  // With the last entry gone nothing is left to average, so no recalculation is asked for.
  EXPECT_FALSE(last.shouldRecalculate);

  const auto missing = SpeakerUtilities::removeRawEmbedding(list, foundation::newUUIDString());
  EXPECT_FALSE(missing.removed.has_value());
  EXPECT_EQ(missing.updated.size(), 2u);
  EXPECT_FALSE(missing.shouldRecalculate);
}

TEST(UpdateSpeakerWithSegment, Rules) {
  const std::vector<RawEmbedding> history{RawEmbedding(foundation::newUUIDString(), basis(0), at(0))};
  const std::string segment = foundation::newUUIDString();

  // Half a second is below the 1.0 minimum passed last; the call after it is long enough but
  // brings an embedding of length 0.05. Either gives no result at all.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(basis(0), history, 3, 0.5f, basis(1), segment, 0.9f, 1.0f));
  EXPECT_FALSE(
      SpeakerUtilities::updateSpeakerWithSegment(basis(0), history, 3, 2.0f, {0.05f, 0, 0, 0}, segment, 0.9f, 1.0f));

  const auto result =
      SpeakerUtilities::updateSpeakerWithSegment(basis(0), history, 3, 2.0f, basis(1, 4, 4.0f), segment, 0.9f, 1.0f);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->updatedDuration, 5.0f);
  ASSERT_EQ(result->updatedRawEmbeddings.size(), 2u);
  EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId, segment);
  // The history now has two entries, one short of the three at which adding asks for
  // recalculation.
  EXPECT_FALSE(result->shouldRecalculate);
  const float length = std::sqrt(0.81f + 0.01f);
  // The segment's length of 4 has no influence: 0.9 and 0.1 are divided by sqrt(0.82), about
  // {0.994, 0.110}.
  expectNear(*result->updatedMainEmbedding, {0.9f / length, 0.1f / length, 0, 0});

  // A main embedding of another length: no new main embedding, the rest stays.
  const auto noMain =
      SpeakerUtilities::updateSpeakerWithSegment({1, 0}, history, 3, 2.0f, basis(1), segment, 0.9f, 1.0f);
  ASSERT_TRUE(noMain.has_value());
  EXPECT_FALSE(noMain->updatedMainEmbedding.has_value());
  EXPECT_EQ(noMain->updatedRawEmbeddings.size(), 2u);
}

TEST(MergeSpeakers, KeepsNewestAndAveragesThem) {
  std::vector<RawEmbedding> first, second;
  for (int i = 0; i < 40; ++i) first.emplace_back(foundation::newUUIDString(), basis(0), at(i));  // 0...39
  for (int i = 0; i < 20; ++i) second.emplace_back(foundation::newUUIDString(), basis(1), at(100 + i));
  const auto merged = SpeakerUtilities::mergeSpeakers(first, 2.0f, second, 3.0f, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  // 60 entries exceed the capacity of 50, so they are sorted newest first and cut: times 119 to
  // 100 from the second list, then 39 to 10 from the first. The ten oldest, 0 to 9, are lost.
  EXPECT_EQ(merged.mergedRaw.front().timestamp, at(119));
  EXPECT_EQ(merged.mergedRaw.back().timestamp, at(10));
  EXPECT_EQ(merged.mergedDuration, 5.0f);
  // 30 times e0 and 20 times e1.
  const float length = std::sqrt(30.0f * 30.0f + 20.0f * 20.0f);
  // About {0.832, 0.555}: the mean covers only the entries kept, not the original 40 and 20.
  expectNear(*merged.newMainEmbedding, {30 / length, 20 / length, 0, 0});

  const auto small = SpeakerUtilities::mergeSpeakers(second, 1, first, 1, 100);
  // 60 entries fit into 100, so nothing is sorted; newest first would have put 119 at the front.
  EXPECT_EQ(small.mergedRaw.front().timestamp, at(100));  // order kept
  EXPECT_FALSE(SpeakerUtilities::mergeSpeakers({}, 1, {}, 2, 50).newMainEmbedding.has_value());
}

TEST(AverageEmbeddings, Rules) {
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());
  // The first embedding sets the length, so an empty one in front gives none even though a usable
  // one follows.
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}).has_value());
  // The three-element vector is skipped for its length. The others sum to {2, 2}, which normalizes
  // to about {0.707, 0.707}.
  expectNear(*SpeakerUtilities::averageEmbeddings({{2, 0}, {1, 2, 3}, {0, 2}}), {1 / std::sqrt(2.0f), 1 / std::sqrt(2.0f)});
}

}  // namespace
}  // namespace aurelo
