/*
 * Checks how recorded work moves input shapes between the calling thread and the team, and what is
 * lost when the record is full. The first test sends a series of measurements through one chooser,
 * so a row depends on those before it. The second fills a fresh chooser to its limit and adds one
 * more.
 */
#include "coreml/mil/placement_chooser.h"

#include <gtest/gtest.h>

namespace coreml::mil {
namespace {

using namespace std::chrono_literals;

// Each row records one prediction's work for its shapes, then asks.
TEST(PlacementChooser, SmallWorkStaysOnTheCallingThreadUntilItGrows) {
  const std::vector<Shape> chunk{{1, 4160}}, window{{1, 128, 1501}};
  // With the mark at 2000 µs, 3/10 is 600 and counts as small, 3/2 is 3000 and lies between the
  // marks, and 5/2 is 5000 and passes the upper mark of 4000.
  const auto small = std::chrono::duration_cast<std::chrono::microseconds>(PlacementChooser::kSmallProgram);
  struct Row {
    const std::vector<Shape>* shapes;
    std::chrono::microseconds work;
    Placement chunkAfter, windowAfter;
  } rows[] = {
      {&chunk, small * 3 / 10, Placement::callingThread, Placement::team},   // first measurement: small
      {&window, small * 40, Placement::callingThread, Placement::team},      // other shapes keep their own
      {&chunk, small * 3 / 2, Placement::callingThread, Placement::team},    // between the marks: kept
      {&chunk, small * 5 / 2, Placement::team, Placement::team},             // twice the mark: back to the team
      {&chunk, small * 3 / 2, Placement::team, Placement::team},             // between the marks: kept
      {&chunk, small * 9 / 10, Placement::callingThread, Placement::team},
      {&window, small * 8 / 10, Placement::callingThread, Placement::callingThread},
  };
  PlacementChooser chooser;
  EXPECT_EQ(chooser.choose(chunk), Placement::team) << "never measured";
  int at = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(at++);
    chooser.record(*row.shapes, row.work);
    EXPECT_EQ(chooser.choose(chunk), row.chunkAfter);
    EXPECT_EQ(chooser.choose(window), row.windowAfter);
  }
}

TEST(PlacementChooser, ForgetsWhenTooManyShapesWereSeen) {
  PlacementChooser chooser;
  // Fills the record exactly to its limit, which clears nothing yet.
  for (int64_t n = 1; n <= int64_t(PlacementChooser::kShapesKept); ++n) chooser.record({{n}}, 10us);
  EXPECT_EQ(chooser.choose({{1}}), Placement::callingThread);
  // A new shape arriving at a full record clears it and is then stored, so {1} is forgotten while
  // {1000} is known.
  chooser.record({{1000}}, 10us);
  EXPECT_EQ(chooser.choose({{1}}), Placement::team) << "the record started again";
  EXPECT_EQ(chooser.choose({{1000}}), Placement::callingThread);
}

}  // namespace
}  // namespace coreml::mil
