#pragma once
// Where the dictation bar sits: a pill at the bottom centre of a screen, an
// island at the camera notch, or wherever the user dropped it.
//
// HUDPlacementState is the stored choice, kept in
// "dictation-bar-placement.json" in the status directory; a free position is
// kept per display as fractions of that display's visible frame, so it
// survives resolution changes. HUDGeometry and the state's resolve, drop and
// reorient turn the state into a centre point on a screen. Every rectangle and
// point is in global screen coordinates, y axis up, in points.
//
// Plain values and pure functions; load and persist do blocking file input
// and output on the caller's thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/geometry.h"
#include "foundation/json.h"

namespace stenor {

namespace fs = std::filesystem;
using foundation::CGFloat;
using foundation::CGPoint;
using foundation::CGRect;
using foundation::CGSize;

enum class HUDPlacementMode { bottomPill, notch, free };

// "bottom-pill", "notch", "free": also the contract's and the runtime state's words.
std::string_view placementModeText(HUDPlacementMode mode);
std::optional<HUDPlacementMode> placementModeFromText(std::string_view text);

// One screen the bar can sit on.
struct HUDScreen {
  std::string id;        // the display's UUID text, else "<name>-<number>"
  CGRect frame;
  CGRect visibleFrame;   // without the menu bar and the dock
  CGFloat notchHeight = 0;  // 0 without a camera housing
  CGFloat notchWidth = 0;

  friend bool operator==(const HUDScreen&, const HUDScreen&) = default;
};

// The older position document ("dictation-bar-position.json"): the old bar's
// bottom-centre point. Only ever read.
struct DictationBarAnchor {
  double centerX = 0;
  double bottomY = 0;
  std::optional<bool> vertical;

  static DictationBarAnchor fromJSON(const foundation::JSONValue& value);  // throws DecodingError
};

struct HUDPlacementState {
  // The bar's centre as a fraction of the visible frame's width and height,
  // from its bottom-left corner.
  struct Fraction {
    double x = 0;
    double y = 0;
    friend bool operator==(const Fraction&, const Fraction&) = default;
  };

  HUDPlacementMode mode = HUDPlacementMode::bottomPill;
  bool vertical = false;
  std::map<std::string, Fraction> freePositions;  // display id -> centre
  std::optional<std::string> freeDisplay;         // display of the last free drop

  friend bool operator==(const HUDPlacementState&, const HUDPlacementState&) = default;

  foundation::JSONValue toJSON() const;
  // Throws DecodingError for a missing required key, a wrong type or an
  // unknown mode word.
  static HUDPlacementState fromJSON(const foundation::JSONValue& value);

  // The placement file, else the older position file migrated onto `screens`
  // (not written back), else the defaults. Without a status directory the
  // per-user temporary folder is used. Never fails.
  static HUDPlacementState load(const std::optional<fs::path>& statusDir, const std::vector<HUDScreen>& screens);
  // Writes the placement file atomically; every failure is ignored, the
  // state in memory stays in force.
  void persist(const std::optional<fs::path>& statusDir) const;

  // The screen the bar goes on and its centre there; absent with no screen
  // at all. The fallback screen is `active`, else the first of `screens`.
  std::optional<std::pair<HUDScreen, CGPoint>> resolve(const std::vector<HUDScreen>& screens,
                                                       const std::optional<HUDScreen>& active) const;
  // Stores a drop at `center` on `screen` and returns the snapped centre.
  CGPoint drop(CGPoint center, const HUDScreen& screen);
  // Turns the bar; an edge-snapped free bar keeps its edge.
  void reorient(bool vertical, const HUDScreen& screen);
};

namespace HUDGeometry {

inline constexpr CGFloat kBottomMargin = 6;
inline constexpr CGFloat kBarHalfHeight = 15.5;  // also half the width of a vertical bar
inline constexpr CGFloat kBarHalfWidth = 32;     // also half the height of a vertical bar
inline constexpr CGFloat kSnapRadius = 36;
inline constexpr CGFloat kEdgeMagnet = 16;
inline constexpr CGFloat kOrientationEdgeTolerance = 1;
inline constexpr CGFloat kPillInset = 4;
inline constexpr CGFloat kLegacyProbeLift = 10;

struct Snap {
  CGPoint center;
  bool isBottomCenter = false;
};

// Where a bottom pill is centred: (midX, minY + 6 + 15.5) of `visible`.
CGPoint bottomCenter(const CGRect& visible);
// A drop near the bottom centre becomes the bottom pill; a bar edge near a
// visible-frame edge is pulled onto it.
Snap snap(CGPoint center, bool vertical, const CGRect& visible);
// The pill's rectangle around `center`, kept 4 points inside `visible`.
CGRect pillFrame(CGPoint center, CGSize size, const CGRect& visible);

}  // namespace HUDGeometry

}  // namespace stenor
