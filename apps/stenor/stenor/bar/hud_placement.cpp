/*
 * Turns a stored placement into a screen and a point, and a drop or a turn back into a stored
 * placement. Loading tries the current document, then the older one, then the defaults; resolve
 * then picks a screen and scales the saved fractions onto its visible frame. Drop and reorient go
 * the other way: they work on points, snap or shift them by the bar's half extents, and store
 * fractions again. They change only the state in memory, so a caller that wants the change kept
 * must call persist afterwards.
 */
#include "stenor/bar/hud_placement.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;
using namespace HUDGeometry;

// Load reads this name first, and persist writes no other; the second name is a fallback for
// reading.
const char* const kPlacementFile = "dictation-bar-placement.json";
const char* const kLegacyFile = "dictation-bar-position.json";

std::optional<fs::path> directoryFor(const std::optional<fs::path>& statusDir) {
  if (statusDir) return statusDir;
  try {
    return foundation::paths::privateTemporaryDirectory();
  } catch (const std::exception&) {
    return std::nullopt;  // no usable temporary folder: nothing to read or write
  }
}

template <class T>
std::optional<T> readDocument(const fs::path& file) {
  // A missing document and a malformed one both come back as no value, which lets load go on to
  // its next source without telling them apart.
  const auto text = NativeStateFile::readText(file, "Dictation bar position", std::chrono::system_clock::now());
  if (!text) return std::nullopt;
  try {
    return T::fromJSON(foundation::parseJSON(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Divisions by a frame's size never divide by less than one point.
HUDPlacementState::Fraction fractionOf(CGPoint center, const CGRect& visible) {
  return {(center.x - visible.minX()) / std::max(visible.width(), 1.0),
          (center.y - visible.minY()) / std::max(visible.height(), 1.0)};
}

CGPoint pointOf(const HUDPlacementState::Fraction& f, const CGRect& visible) {
  return {visible.minX() + std::clamp(f.x, 0.0, 1.0) * visible.width(),
          visible.minY() + std::clamp(f.y, 0.0, 1.0) * visible.height()};
}

CGFloat distance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Converts the older anchor to the current state. With a visible frame of (0, 40, 1440, 835), an
// anchor at (520, 46) has its centre at (520, 61.5), 200 points from the bottom centre, so it
// becomes a free position of 520/1440 and 21.5/835. An anchor 36 points away or nearer stays a
// bottom pill. The orientation is carried over in either case.
HUDPlacementState migrate(const DictationBarAnchor& anchor, const std::vector<HUDScreen>& screens) {
  HUDPlacementState state;
  state.vertical = anchor.vertical.value_or(false);
  // The screen is looked up with a point a little above the bar's bottom edge, and against whole
  // frames, so a bar standing over the dock still finds its display.
  const CGPoint probe{anchor.centerX, anchor.bottomY + kLegacyProbeLift};
  const auto screen = std::find_if(screens.begin(), screens.end(),
                                   [&](const HUDScreen& s) { return s.frame.contains(probe); });
  // With no screen under the old bar there is no frame to take fractions of, so the default bottom
  // pill stays.
  if (screen == screens.end()) return state;
  const CGPoint center{anchor.centerX, anchor.bottomY + kBarHalfHeight};
  if (distance(center, bottomCenter(screen->visibleFrame)) <= kSnapRadius) return state;
  state.mode = HUDPlacementMode::free;
  state.freePositions[screen->id] = fractionOf(center, screen->visibleFrame);
  state.freeDisplay = screen->id;
  return state;
}

// Pulls an axis that lay on an edge of `lo`...`hi` with the old half extent
// onto the same edge with the new one.
CGFloat keepEdge(CGFloat v, CGFloat oldHalf, CGFloat newHalf, CGFloat lo, CGFloat hi) {
  // The tolerance absorbs rounding, since the centre has been rebuilt from fractions. Turning a
  // horizontal bar at v = 32 with lo = 0 gives 32 - 32 - 0 = 0, so v becomes 15.5 and the bar
  // still touches the edge.
  if (std::abs(v - oldHalf - lo) <= kOrientationEdgeTolerance) v = lo + newHalf;
  if (std::abs(oldHalf + v - hi) <= kOrientationEdgeTolerance) v = hi - newHalf;
  return v;
}

// Pulls a bar edge closer than the magnet onto the frame edge; the upper
// edge is tested last, so it wins on a frame too narrow for both.
CGFloat magnet(CGFloat v, CGFloat half, CGFloat lo, CGFloat hi) {
  // The gap is negative when the bar hangs over the edge, so such a bar is pulled back in as well.
  // A gap of exactly 16 is left alone: v = 48 with half = 32 and lo = 0 stays, while v = 42
  // becomes 32.
  if (v - half - lo < kEdgeMagnet) v = lo + half;
  if (hi - v - half < kEdgeMagnet) v = hi - half;
  return v;
}

}  // namespace

std::string_view placementModeText(HUDPlacementMode mode) {
  switch (mode) {
    case HUDPlacementMode::bottomPill:
      return "bottom-pill";
    case HUDPlacementMode::notch:
      return "notch";
    case HUDPlacementMode::free:
      return "free";
  }
  return {};
}

std::optional<HUDPlacementMode> placementModeFromText(std::string_view text) {
  // Searches through placementModeText, so both directions share one set of words. The match is
  // exact; other text gives no value.
  for (HUDPlacementMode mode : {HUDPlacementMode::bottomPill, HUDPlacementMode::notch, HUDPlacementMode::free})
    if (placementModeText(mode) == text) return mode;
  return std::nullopt;
}

DictationBarAnchor DictationBarAnchor::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "DictationBarAnchor");
  return {decoding::requireDouble(o, "centerX"), decoding::requireDouble(o, "bottomY"),
          decoding::optionalBool(o, "vertical")};
}

JSONValue HUDPlacementState::toJSON() const {
  JSONObject positions;
  for (const auto& [display, f] : freePositions) positions[display] = JSONObject{{"x", f.x}, {"y", f.y}};
  JSONObject o{{"mode", std::string(placementModeText(mode))},
               {"vertical", vertical},
               {"freePositions", std::move(positions)}};
  // An absent display leaves the key out of the document, and fromJSON accepts that.
  encoding::setOptional(o, "freeDisplay", freeDisplay);
  return o;
}

// Fractions are taken as they stand, even outside 0...1, because pointOf clamps them on use. The
// first bad entry throws and discards the partly filled state, so a caller gets a whole document
// or none.
HUDPlacementState HUDPlacementState::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "HUDPlacementState");
  HUDPlacementState state;
  const std::string word = decoding::requireString(o, "mode");
  const auto mode = placementModeFromText(word);
  if (!mode) throw DecodingError("mode", "\"" + word + "\" is not one of its values");
  state.mode = *mode;
  state.vertical = decoding::requireBool(o, "vertical");
  const JSONObject& positions = decoding::object(decoding::require(o, "freePositions"), "freePositions");
  for (const auto& [display, entry] : positions) {
    const JSONObject& f = decoding::object(entry, "freePositions");
    state.freePositions[display] = {decoding::requireDouble(f, "x"), decoding::requireDouble(f, "y")};
  }
  state.freeDisplay = decoding::optionalString(o, "freeDisplay");
  return state;
}

HUDPlacementState HUDPlacementState::load(const std::optional<fs::path>& statusDir,
                                          const std::vector<HUDScreen>& screens) {
  const auto dir = directoryFor(statusDir);
  if (!dir) return {};
  // A placement document that cannot be decoded counts as absent, so a readable older document
  // still takes effect then. The screens matter only for that migration.
  if (auto state = readDocument<HUDPlacementState>(*dir / kPlacementFile)) return *state;
  if (auto anchor = readDocument<DictationBarAnchor>(*dir / kLegacyFile)) return migrate(*anchor, screens);
  return {};
}

void HUDPlacementState::persist(const std::optional<fs::path>& statusDir) const {
  const auto dir = directoryFor(statusDir);
  if (!dir) return;
  try {
    foundation::createDirectories(*dir);
  } catch (const std::exception&) {
    // The write below reports the same fault, and that is ignored too.
  }
  // The text is complete before the file is written, so a state that cannot be serialised leaves
  // the previous document in place.
  std::string text;
  try {
    text = foundation::writeJSON(toJSON());
  } catch (const std::exception&) {
    return;  // a non-finite fraction cannot be written
  }
  try {
    foundation::writeFileAtomically(*dir / kPlacementFile, text);
  } catch (const std::exception&) {
    // The bar keeps the placement in memory; the next change tries again.
  }
}

std::optional<std::pair<HUDScreen, CGPoint>> HUDPlacementState::resolve(
    const std::vector<HUDScreen>& screens, const std::optional<HUDScreen>& active) const {
  // The active screen is used as given, even if it is not in the list. The searches for a notch or
  // a stored display below look through the list alone.
  const HUDScreen* fallback = active ? &*active : screens.empty() ? nullptr : &screens.front();
  if (!fallback) return std::nullopt;
  switch (mode) {
    case HUDPlacementMode::bottomPill:
      return std::pair{*fallback, bottomCenter(fallback->visibleFrame)};
    case HUDPlacementMode::notch: {
      const auto notched = std::find_if(screens.begin(), screens.end(),
                                        [](const HUDScreen& s) { return s.notchHeight > 0; });
      const HUDScreen& screen = notched != screens.end() ? *notched : *fallback;
      // The island's point is the middle of the top edge of the full frame, not of the visible
      // one, which ends below the menu bar.
      return std::pair{screen, CGPoint{screen.frame.midX(), screen.frame.maxY()}};
    }
    case HUDPlacementMode::free: {
      const auto stored = std::find_if(screens.begin(), screens.end(),
                                       [&](const HUDScreen& s) { return freeDisplay && s.id == *freeDisplay; });
      // When the stored display is gone, the fallback screen's own saved position applies if it
      // has one; fractions of the missing display are not carried over to it.
      const HUDScreen& screen = stored != screens.end() ? *stored : *fallback;
      const auto position = freePositions.find(screen.id);
      if (position == freePositions.end()) return std::pair{screen, bottomCenter(screen.visibleFrame)};
      return std::pair{screen, pointOf(position->second, screen.visibleFrame)};
    }
  }
  return std::nullopt;
}

CGPoint HUDPlacementState::drop(CGPoint center, const HUDScreen& screen) {
  const Snap snapped = snap(center, vertical, screen.visibleFrame);
  // A drop at the bottom centre leaves the free positions and the free display as they were, so
  // earlier free placements are not lost.
  if (snapped.isBottomCenter) {
    mode = HUDPlacementMode::bottomPill;
    return snapped.center;
  }
  mode = HUDPlacementMode::free;
  freeDisplay = screen.id;
  freePositions[screen.id] = fractionOf(snapped.center, screen.visibleFrame);
  return snapped.center;
}

// Shifts a free bar only when the orientation really changes and this screen has a saved position;
// otherwise just the flag is set. The flag must change last, because the old half extents are
// derived from it.
void HUDPlacementState::reorient(bool turnVertical, const HUDScreen& screen) {
  const auto position = freePositions.find(screen.id);
  if (mode == HUDPlacementMode::free && turnVertical != vertical && position != freePositions.end()) {
    const CGRect& visible = screen.visibleFrame;
    CGPoint c = pointOf(position->second, visible);
    // Turning swaps the half extents: 32 wide by 15.5 high becomes 15.5 wide by 32 high. Each axis
    // therefore needs its old and its new half.
    const CGFloat w0 = vertical ? kBarHalfHeight : kBarHalfWidth;
    const CGFloat w1 = turnVertical ? kBarHalfHeight : kBarHalfWidth;
    const CGFloat h0 = vertical ? kBarHalfWidth : kBarHalfHeight;
    const CGFloat h1 = turnVertical ? kBarHalfWidth : kBarHalfHeight;
    c.x = keepEdge(c.x, w0, w1, visible.minX(), visible.maxX());
    c.y = keepEdge(c.y, h0, h1, visible.minY(), visible.maxY());
    position->second = fractionOf(c, visible);
  }
  vertical = turnVertical;
}

namespace HUDGeometry {

CGPoint bottomCenter(const CGRect& visible) {
  return {visible.midX(), visible.minY() + kBottomMargin + kBarHalfHeight};
}

Snap snap(CGPoint center, bool vertical, const CGRect& visible) {
  const CGPoint home = bottomCenter(visible);
  // The catch area is a square, not a circle: 35 points off on both axes snaps, 36 on either does
  // not. This test has to come before the magnets, because a bar at home is 6 points above the
  // frame's bottom and the magnet would pull it down onto the edge.
  if (std::abs(center.x - home.x) < kSnapRadius && std::abs(center.y - home.y) < kSnapRadius) return {home, true};
  const CGFloat w = vertical ? kBarHalfHeight : kBarHalfWidth;
  const CGFloat h = vertical ? kBarHalfWidth : kBarHalfHeight;
  return {{magnet(center.x, w, visible.minX(), visible.maxX()), magnet(center.y, h, visible.minY(), visible.maxY())},
          false};
}

CGRect pillFrame(CGPoint center, CGSize size, const CGRect& visible) {
  CGFloat x = std::max(center.x - size.width / 2, visible.minX() + kPillInset);
  // The upper limit is applied second, so in a frame too small for the pill the right and top
  // insets hold and the left and bottom ones give way.
  x = std::min(x, visible.maxX() - kPillInset - size.width);
  CGFloat y = std::max(center.y - size.height / 2, visible.minY() + kPillInset);
  y = std::min(y, visible.maxY() - kPillInset - size.height);
  return {x, y, size.width, size.height};
}

}  // namespace HUDGeometry

}  // namespace stenor
