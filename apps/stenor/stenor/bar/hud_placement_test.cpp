/*
 * Checks the placement state from its file format to its geometry. The file tests run in a
 * temporary home and cover round trips, damaged documents, migration and ignored write failures.
 * The remaining tests feed hand-computed points to resolve, snap, pillFrame, drop and reorient.
 * Many expected numbers follow from the main screen's visible frame, which spans y from 40 to 875
 * and has its bottom centre at (720, 61.5), so changing that frame or the bar's half extents means
 * recalculating them.
 */
#include "stenor/bar/hud_placement.h"

#include <sys/stat.h>

#include <cmath>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;

// A 1440 x 900 display whose visible frame leaves out a 25-point menu bar
// and a 40-point dock.
HUDScreen mainScreen() { return {"main", {0, 0, 1440, 900}, {0, 40, 1440, 835}, 0, 0}; }
// A notched display to the right.
HUDScreen notchedScreen() { return {"laptop", {1440, 0, 1512, 982}, {1440, 0, 1512, 944}, 38, 200}; }

// Gives each file test the status directory and the two document names inside it. The paths are
// built from one another, so `dir` must stay declared before the two files.
class HUDPlacementTest : public support::TempHomeTest {
 protected:
  fs::path dir = tempHome.root() / "status";
  fs::path file = dir / "dictation-bar-placement.json";
  fs::path legacy = dir / "dictation-bar-position.json";
};

// The last check makes sure that the enumerator's spelling is not accepted in place of the
// hyphenated word.
TEST(HUDPlacementMode, Words) {
  EXPECT_EQ(placementModeText(HUDPlacementMode::bottomPill), "bottom-pill");
  EXPECT_EQ(placementModeFromText("notch"), HUDPlacementMode::notch);
  EXPECT_EQ(placementModeFromText("free"), HUDPlacementMode::free);
  EXPECT_FALSE(placementModeFromText("bottomPill"));
}

TEST_F(HUDPlacementTest, PersistsAndLoadsBack) {
  HUDPlacementState state;
  state.mode = HUDPlacementMode::free;
  state.vertical = true;
  // Fractions outside 0...1 must come back unchanged, since neither writing nor reading clamps
  // them.
  state.freePositions = {{"main", {0.25, 0.75}}, {"other", {1.5, -0.5}}};
  state.freeDisplay = "main";
  state.persist(dir);
  EXPECT_EQ(HUDPlacementState::load(dir, {}), state);

  HUDPlacementState plain;
  plain.persist(dir);
  // The exact text pins down the key order and the absence of "freeDisplay" when no display is
  // set. It also shows that the second write replaced the first document entirely.
  EXPECT_EQ(readText(file), R"({"freePositions":{},"mode":"bottom-pill","vertical":false})");
  EXPECT_EQ(HUDPlacementState::load(dir, {}), plain);
}

// The documents break the format in different ways: an unknown mode, a missing key, a wrong type,
// an incomplete or misshapen position, and text that is not JSON. No older document exists here,
// so the defaults are what remains.
TEST_F(HUDPlacementTest, UnreadableFilesGiveTheDefaults) {
  const char* documents[] = {
      R"({"mode":"top","vertical":false,"freePositions":{}})",
      R"({"vertical":false,"freePositions":{}})",
      R"({"mode":"free","freePositions":{}})",
      R"({"mode":"free","vertical":false})",
      R"({"mode":"free","vertical":"yes","freePositions":{}})",
      R"({"mode":"free","vertical":false,"freePositions":{"main":{"x":0.5}}})",
      R"({"mode":"free","vertical":false,"freePositions":{"main":[0.5,0.5]}})",
      R"({"mode":"free","vertical":false,"freePositions":{},"freeDisplay":3})",
      "not json",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    writeText(file, text);
    EXPECT_EQ(HUDPlacementState::load(dir, {mainScreen()}), HUDPlacementState{});
    EXPECT_TRUE(fs::exists(file));  // never moved aside or rewritten
  }
}

// A FIFO nobody writes to, or a link to an endless device, is never read:
// it is moved aside as a damaged document and the defaults stand.
TEST_F(HUDPlacementTest, ADocumentThatIsNotAFileIsMovedAsideUnread) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    // Starting from an empty directory each time keeps the count of moved files below from
    // including the previous round's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    EXPECT_EQ(HUDPlacementState::load(dir, {mainScreen()}), HUDPlacementState{});
    std::error_code ec;
    // The status is taken without following links; otherwise a link left in place would be judged
    // by its target instead of by its own name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file, ec)));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir))
      aside += entry.path().filename().string().rfind("dictation-bar-placement.json.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1);
  }
}

// The old bar's bottom edge is at y = 46, level with a pill at home. At 20 points to the left it
// is within the snap radius of 36 and stays a pill, still vertical; at 200 it becomes free. The
// anchor at x = -500 lies on no screen, and the one without "bottomY" cannot be decoded, so even
// its orientation falls back to the default.
TEST_F(HUDPlacementTest, MigratesTheOlderPositionFile) {
  const HUDScreen screen = mainScreen();
  const CGPoint home = HUDGeometry::bottomCenter(screen.visibleFrame);  // (720, 61.5)
  const double bottomY = home.y - 15.5;
  const struct {
    const char* name;
    std::string document;
    HUDPlacementState expected;
  } rows[] = {
      {"20 points left", R"({"centerX":700,"bottomY":)" + std::to_string(bottomY) + R"(,"vertical":true})",
       {HUDPlacementMode::bottomPill, true, {}, std::nullopt}},
      {"200 points left", R"({"centerX":520,"bottomY":)" + std::to_string(bottomY) + R"(,"vertical":true})",
       {HUDPlacementMode::free, true, {{"main", {520.0 / 1440, (home.y - 40) / 835}}}, "main"}},
      {"on no screen", R"({"centerX":-500,"bottomY":100})", {HUDPlacementMode::bottomPill, false, {}, std::nullopt}},
      {"missing bottomY", R"({"centerX":520})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeText(legacy, row.document);
    const HUDPlacementState state = HUDPlacementState::load(dir, {screen});
    EXPECT_EQ(state.mode, row.expected.mode);
    EXPECT_EQ(state.vertical, row.expected.vertical);
    EXPECT_EQ(state.freeDisplay, row.expected.freeDisplay);
    ASSERT_EQ(state.freePositions.size(), row.expected.freePositions.size());
    for (const auto& [id, f] : row.expected.freePositions) {
      // The expected fraction is computed by a slightly different route than in the migration,
      // hence a tolerance instead of equality.
      EXPECT_NEAR(state.freePositions.at(id).x, f.x, 1e-12);
      EXPECT_NEAR(state.freePositions.at(id).y, f.y, 1e-12);
    }
    EXPECT_FALSE(fs::exists(file));  // the migrated state is not written
  }
  fs::remove(legacy);
  // With the older document gone the defaults return, which confirms that the loads above saved
  // nothing.
  EXPECT_EQ(HUDPlacementState::load(dir, {screen}), HUDPlacementState{});
}

// The older document is valid and would give a free bar, its centre being far from the bottom
// centre, so seeing the notch mode proves the order of precedence.
TEST_F(HUDPlacementTest, PlacementFileWinsOverTheOlderFile) {
  writeText(legacy, R"({"centerX":100,"bottomY":300})");
  writeText(file, R"({"mode":"notch","vertical":false,"freePositions":{}})");
  EXPECT_EQ(HUDPlacementState::load(dir, {mainScreen()}).mode, HUDPlacementMode::notch);
}

TEST_F(HUDPlacementTest, AFailedWriteIsIgnored) {
  // A regular file stands where a parent directory is needed, so both creating the directory and
  // writing the document fail, and persist has to swallow both.
  writeText(tempHome.root() / "plain", "x");
  HUDPlacementState state;
  state.mode = HUDPlacementMode::notch;
  EXPECT_NO_THROW(state.persist(tempHome.root() / "plain" / "status"));  // ENOTDIR
  EXPECT_EQ(state.mode, HUDPlacementMode::notch);
}

// The mode can come back only if persist and load choose the same folder when they are given none.
TEST_F(HUDPlacementTest, WithoutAStatusDirectoryUsesTheTemporaryFolder) {
  HUDPlacementState state;
  state.mode = HUDPlacementMode::notch;
  state.persist(std::nullopt);
  EXPECT_EQ(HUDPlacementState::load(std::nullopt, {}).mode, HUDPlacementMode::notch);
}

TEST(HUDPlacementResolve, ChoosesScreenAndCentre) {
  const HUDScreen main = mainScreen(), laptop = notchedScreen();
  const HUDScreen plain2{"plain2", {-1000, 0, 1000, 800}, {-1000, 0, 1000, 800}, 0, 0};
  const auto state = [](HUDPlacementMode mode, std::optional<std::string> display,
                        std::map<std::string, HUDPlacementState::Fraction> positions) {
    return HUDPlacementState{mode, false, std::move(positions), std::move(display)};
  };
  // The points follow from the frames. The laptop's pill is at x = 1440 + 1512/2 = 2196 and y = 0
  // + 6 + 15.5 = 21.5. The notch rows use the top of the full frame, 982, not the visible 944. A
  // free (0.5, 0.5) on the main screen gives y = 40 + 0.5 * 835 = 457.5, and (1.5, -2) is clamped
  // to (1, 0), the corner at (1440, 40).
  const struct {
    const char* name;
    HUDPlacementState state;
    std::vector<HUDScreen> screens;
    std::optional<HUDScreen> active;
    std::string screen;
    CGPoint center;
  } rows[] = {
      {"pill on the active screen", {}, {main, laptop}, laptop, "laptop", {2196, 21.5}},
      {"pill on the first screen", {}, {main, laptop}, std::nullopt, "main", {720, 61.5}},
      {"notch on the notched screen", state(HUDPlacementMode::notch, {}, {}), {main, laptop}, main, "laptop",
       {2196, 982}},
      {"notch without a notch", state(HUDPlacementMode::notch, {}, {}), {main, plain2}, plain2, "plain2", {-500, 800}},
      {"free on its display", state(HUDPlacementMode::free, "main", {{"main", {0.5, 0.5}}}), {laptop, main}, laptop,
       "main", {720, 457.5}},
      {"free clamps fractions", state(HUDPlacementMode::free, "main", {{"main", {1.5, -2}}}), {main}, std::nullopt,
       "main", {1440, 40}},
      {"free display gone, no position on the main screen",
       state(HUDPlacementMode::free, "gone", {{"gone", {0.1, 0.1}}}), {main}, main, "main", {720, 61.5}},
      {"free without display uses the active screen's position",
       state(HUDPlacementMode::free, std::nullopt, {{"laptop", {0, 1}}}), {main, laptop}, laptop, "laptop",
       {1440, 944}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto resolved = row.state.resolve(row.screens, row.active);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->first.id, row.screen);
    EXPECT_DOUBLE_EQ(resolved->second.x, row.center.x);
    EXPECT_DOUBLE_EQ(resolved->second.y, row.center.y);
  }
  // With neither a list nor an active screen there is nowhere to put the bar.
  EXPECT_FALSE(HUDPlacementState{}.resolve({}, std::nullopt));
}

TEST(HUDGeometry, Snap) {
  const CGRect visible{0, 40, 1440, 835};  // bottom centre (720, 61.5)
  // The rows sit on both sides of each limit: 35 against 36 points for the bottom centre, and gaps
  // of 10 against exactly 16 for the magnet. Orientation decides which half extent counts: near
  // the top, a vertical bar at y = 830 leaves 875 - 830 - 32 = 13 points and is pulled to 843.
  const struct {
    const char* name;
    CGPoint center;
    bool vertical;
    CGPoint expected;
    bool bottom;
  } rows[] = {
      {"35 right, 35 up snaps home", {755, 96.5}, false, {720, 61.5}, true},
      {"35 left, 35 down snaps home", {685, 26.5}, false, {720, 61.5}, true},
      {"36 right stays free", {756, 96.5}, false, {756, 96.5}, false},
      {"middle of the screen", {400, 400}, false, {400, 400}, false},
      {"10 from the left edge, horizontal", {42, 400}, false, {32, 400}, false},
      {"10 from the left edge, vertical", {25.5, 400}, true, {15.5, 400}, false},
      {"near the right edge", {1400, 400}, false, {1408, 400}, false},
      {"near the top edge, vertical", {400, 830}, true, {400, 843}, false},
      {"near the bottom edge", {100, 60}, false, {100, 55.5}, false},
      {"magnet just out of reach", {48, 400}, false, {48, 400}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto snapped = HUDGeometry::snap(row.center, row.vertical, visible);
    EXPECT_EQ(snapped.isBottomCenter, row.bottom);
    EXPECT_DOUBLE_EQ(snapped.center.x, row.expected.x);
    EXPECT_DOUBLE_EQ(snapped.center.y, row.expected.y);
  }
  // Too narrow for both edges: the right edge wins.
  const auto narrow = HUDGeometry::snap({20, 400}, false, {0, 0, 40, 900});
  EXPECT_DOUBLE_EQ(narrow.center.x, 8);
}

TEST(HUDGeometry, PillFrameStaysInside) {
  const CGRect visible{0, 40, 1440, 835};
  // The first pill fits and is merely centred. The second would start at (-30, 5) and is pushed to
  // the lower insets, (4, 44). The third would start at (1400, 860) and is held back to 1440 - 4 -
  // 80 = 1356 and 875 - 4 - 30 = 841.
  const struct {
    CGPoint center;
    CGRect expected;
  } rows[] = {
      {{720, 61.5}, {680, 46.5, 80, 30}},
      {{10, 20}, {4, 44, 80, 30}},
      {{1440, 875}, {1356, 841, 80, 30}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.center.x);
    EXPECT_EQ(HUDGeometry::pillFrame(row.center, {80, 30}, visible), row.expected);
  }
}

TEST(HUDPlacementState, DropStoresFractionsAndKeepsOtherDisplays) {
  const HUDScreen main = mainScreen();
  HUDPlacementState state;
  state.freePositions["laptop"] = {0.3, 0.3};
  // The bar's left edge is 10 points from the frame, so the magnet moves the centre from 42 to 32
  // before the fraction is stored. The height of 457.5 is exactly half way up the visible frame.
  const CGPoint dropped = state.drop({42, 457.5}, main);
  EXPECT_EQ(dropped, (CGPoint{32, 457.5}));
  EXPECT_EQ(state.mode, HUDPlacementMode::free);
  EXPECT_EQ(state.freeDisplay, "main");
  EXPECT_DOUBLE_EQ(state.freePositions.at("main").x, 32.0 / 1440);
  EXPECT_DOUBLE_EQ(state.freePositions.at("main").y, 0.5);
  EXPECT_EQ(state.freePositions.at("laptop"), (HUDPlacementState::Fraction{0.3, 0.3}));

  // This point is 10 and 8.5 points from the bottom centre, so the drop goes home and returns the
  // snapped point instead of the one passed in.
  const CGPoint home = state.drop({730, 70}, main);
  EXPECT_EQ(home, (CGPoint{720, 61.5}));
  EXPECT_EQ(state.mode, HUDPlacementMode::bottomPill);
  EXPECT_EQ(state.freeDisplay, "main");  // kept for the next free drop
  EXPECT_EQ(state.freePositions.size(), 2u);
}

TEST(HUDPlacementState, DropOnAZeroSizedFrameDividesByOne) {
  const HUDScreen empty{"empty", {0, 0, 0, 0}, {100, 100, 0, 0}, 0, 0};
  HUDPlacementState state;
  // The drop is 400 points from the frame, so it does not snap home. The magnets give (68, 84.5),
  // and dividing by one instead of zero stores -32 and -15.5.
  state.drop({500, 500}, empty);
  const auto f = state.freePositions.at("empty");
  EXPECT_TRUE(std::isfinite(f.x));
  EXPECT_TRUE(std::isfinite(f.y));
}

TEST(HUDPlacementState, TurningKeepsTheSnappedEdge) {
  const HUDScreen main = mainScreen();
  // Reads the centre back through resolve, so the checks cover the stored fractions and not just a
  // returned point. Dividing and multiplying by the frame's size explains the small tolerances.
  const auto centre = [&](const HUDPlacementState& s) { return s.resolve({main}, main)->second; };

  HUDPlacementState left;
  left.drop({42, 457.5}, main);  // horizontal, left edge on the frame's edge
  left.reorient(true, main);
  EXPECT_TRUE(left.vertical);
  EXPECT_NEAR(centre(left).x, 15.5, 1e-9);
  EXPECT_NEAR(centre(left).y, 457.5, 1e-9);
  // Turning back must restore 32, which shows that the edge is recognised from the vertical half
  // extent too.
  left.reorient(false, main);
  EXPECT_NEAR(centre(left).x, 32, 1e-9);

  HUDPlacementState top;
  // The bar would reach above the frame here, so the drop pulls it down to y = 859.5. After the
  // turn its half height is 32 and the top edge stays at 875.
  top.drop({700, 870}, main);  // horizontal, top edge at 875
  EXPECT_NEAR(centre(top).y, 875 - 15.5, 1e-9);
  top.reorient(true, main);
  EXPECT_NEAR(centre(top).y, 875 - 32, 1e-9);
  EXPECT_NEAR(centre(top).x, 700, 1e-9);

  // Away from the edges neither axis is adjusted, so the bar turns about its centre.
  HUDPlacementState middle;
  middle.drop({400, 400}, main);
  middle.reorient(true, main);
  EXPECT_NEAR(centre(middle).x, 400, 1e-9);
  EXPECT_NEAR(centre(middle).y, 400, 1e-9);

  HUDPlacementState pill;
  // A bottom pill has no stored position to shift, and turning it must not create one.
  pill.reorient(true, main);
  EXPECT_TRUE(pill.vertical);
  EXPECT_TRUE(pill.freePositions.empty());
}

}  // namespace
}  // namespace stenor
