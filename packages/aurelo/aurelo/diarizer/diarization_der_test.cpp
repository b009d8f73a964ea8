#include "aurelo/diarizer/diarization_der.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

struct Expected {
  double miss, falseAlarm, confusion, totalRefSpeech, der;
  Mapping mapping;
};

struct Case {
  const char* name;
  Segments ref, hyp;
  double frameStep, collar;
  Expected expected;
};

// Every case is worked by hand in frames: a segment covers the frames from
// frame(start) up to but excluding frame(end), frame(t) = ceil(t/step - 0.5).
const Case kCases[] = {
    {"both empty", {}, {}, 0.01, 0, {0, 0, 0, 0, 0, {}}},
    {"reference only: all missed", {{"A", 0, 10}}, {}, 0.01, 0, {10.0, 0, 0, 10.0, 1.0, {}}},
    {"hypothesis only: false alarm, rate 0", {}, {{"S", 0, 4}}, 1.0, 0, {0, 4.0, 0, 0, 0, {}}},
    {"identical with other labels",
     {{"A", 0, 5}, {"B", 5, 10}},
     {{"S0", 0, 5}, {"S1", 5, 10}},
     0.01,
     0,
     {0, 0, 0, 10.0, 0, {{"S0", "A"}, {"S1", "B"}}}},
    // A on 0-5, B on 6-9, X on 0-3, Y on 4-9: X->A (4), Y->B (4); frames 4
    // and 5 are A's but Y speaks.
    {"confusion",
     {{"A", 0, 6}, {"B", 6, 10}},
     {{"X", 0, 4}, {"Y", 4, 10}},
     1.0,
     0,
     {0, 0, 2.0, 10.0, 0.2, {{"X", "A"}, {"Y", "B"}}}},
    // A on 0-3, B on 2-5, X on 0-5: a tie of 4 and 4 goes to A. Frames 2 and
    // 3 miss one speaker each, frames 4 and 5 are B's under X.
    {"overlapped speech counts per speaker",
     {{"A", 0, 4}, {"B", 2, 6}},
     {{"X", 0, 6}},
     1.0,
     0,
     {2.0, 0, 2.0, 8.0, 0.5, {{"X", "A"}}}},
    // X overlaps A for 7 frames, Y for 4: only X is mapped. Frame 6 has both
    // (one false alarm), frames 7-9 only Y (confusion).
    {"two hypotheses on one reference speaker",
     {{"A", 0, 10}},
     {{"X", 0, 7}, {"Y", 6, 10}},
     1.0,
     0,
     {0, 1.0, 3.0, 10.0, 0.4, {{"X", "A"}}}},
    // Overlaps X-A 6, X-B 5, Y-A 4, Y-B 0: the greedy X->A would score 6,
    // the optimal X->B and Y->A score 9. Frames 4-9 are A's under X.
    {"optimal rather than greedy mapping",
     {{"A", 0, 10}, {"B", 10, 15}},
     {{"X", 4, 15}, {"Y", 0, 4}},
     1.0,
     0,
     {0, 0, 6.0, 15.0, 0.4, {{"X", "B"}, {"Y", "A"}}}},
    // A on frames 100-199; frames 75-124 and 175-224 unscored. X on 0-299:
    // 200 scored frames, 50 of them A's.
    {"collar around reference boundaries only",
     {{"A", 1.0, 2.0}},
     {{"X", 0, 3.0}},
     0.01,
     0.5,
     {0, 1.5, 0, 0.5, 3.0, {{"X", "A"}}}},
    {"collar without hypothesis", {{"A", 1.0, 2.0}}, {}, 0.01, 0.5, {0.5, 0, 0, 0.5, 1.0, {}}},
    {"a hundredth covers frame 0 only", {{"A", 0.005, 0.015}}, {}, 0.01, 0, {0.01, 0, 0, 0.01, 1.0, {}}},
    {"halves round down", {{"A", 0.5, 2.5}}, {}, 1.0, 0, {2.0, 0, 0, 2.0, 1.0, {}}},
    {"negative start clipped to frame 0", {{"A", -2, 1}}, {}, 1.0, 0, {1.0, 0, 0, 1.0, 1.0, {}}},
    {"empty segments name speakers only", {{"A", 5, 5}}, {{"X", 3, 2}}, 0.01, 0, {0, 0, 0, 0, 0, {}}},
    // Y's only segment is empty, so it overlaps nothing and stays unmapped.
    {"unmapped without overlap", {{"A", 0, 2}}, {{"Y", 1, 1}, {"X", 0, 2}}, 1.0, 0, {0, 0, 0, 2.0, 0, {{"X", "A"}}}},
};

TEST(DiarizationDER, WorkedCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DERResult result = DiarizationDER::compute(c.ref, c.hyp, c.frameStep, c.collar);
    EXPECT_NEAR(result.miss, c.expected.miss, 1e-9);
    EXPECT_NEAR(result.falseAlarm, c.expected.falseAlarm, 1e-9);
    EXPECT_NEAR(result.confusion, c.expected.confusion, 1e-9);
    EXPECT_NEAR(result.totalRefSpeech, c.expected.totalRefSpeech, 1e-9);
    EXPECT_NEAR(result.der, c.expected.der, 1e-9);
    EXPECT_EQ(result.mapping, c.expected.mapping);
  }
}

// Labels "S0".."S<n-1>", each speaking over 1e16 s: a frame grid whose
// activity matrix, frames times speakers, no longer fits in 64 bits.
Segments manyLongSpeakers(int n) {
  Segments segments;
  for (int k = 0; k < n; ++k) segments.push_back({"S" + std::to_string(k), 0, 1e16});
  return segments;
}

TEST(DiarizationDER, RefusesUnusableArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    Segments ref;
    double frameStep, collar;
  };
  const Row rows[] = {
      {"zero step", {{"A", 0, 1}}, 0, 0},     {"negative step", {{"A", 0, 1}}, -0.01, 0},
      {"NaN step", {{"A", 0, 1}}, nan, 0},    {"negative collar", {{"A", 0, 1}}, 0.01, -0.5},
      {"infinite end", {{"A", 0, inf}}, 0.01, 0}, {"NaN start", {{"A", nan, 1}}, 0.01, 0},
      {"no integer frame count", {{"A", 0, 1e300}}, 0.01, 0},
      {"start far before 0", {{"A", -1e300, 1}}, 0.01, 0},
      {"collar wider than the frame grid", {{"A", 0, 1}}, 0.01, 1e300},
      {"frames times speakers wrap", manyLongSpeakers(20), 0.01, 0},
      {"a span no memory holds", {{"A", 0, 1e12}}, 0.01, 0},
      {"just past the activity bound", {{"A", 0, 0.01 * (1 << 30) + 0.05}}, 0.01, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(DiarizationDER::compute(row.ref, {}, row.frameStep, row.collar), std::invalid_argument);
  }
}

TEST(DERSpeakerSegment, EqualityAndHashOverAllFields) {
  const DERSpeakerSegment a{"A", 0, 1};
  EXPECT_EQ(a, (DERSpeakerSegment{"A", 0, 1}));
  EXPECT_FALSE(a == (DERSpeakerSegment{"A", 0, 2}));
  EXPECT_FALSE(a == (DERSpeakerSegment{"B", 0, 1}));
  const std::unordered_set<DERSpeakerSegment> set{a, {"A", 0, 1}, {"A", 1, 0}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace aurelo
