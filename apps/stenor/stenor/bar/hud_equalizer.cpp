/*
 * Computes the glyph's bars for one moment and keeps nothing between calls. A Layout is made from
 * the frame, each bar gets an even position and the state's colour, and shape() then sets its
 * height and may move, widen or tint it. For a change of state the whole row is computed twice,
 * for the old and the new state, and mixed bar by bar. That works because the number of bars
 * depends on the canvas and the gap, not on the state.
 */
#include "stenor/bar/hud_equalizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace stenor::HUDEqualizer {
namespace {

using foundation::CGPoint;

constexpr double kPi = std::numbers::pi;
constexpr double kBarWidth = 2.6;
constexpr double kBlendSeconds = 0.32;

// Starts fast and slows down: halfway in time gives 1 - 0.125 = 0.875. Times before 0 or past 1
// are held at the ends, which callers rely on for delayed starts.
double ease(double u) {
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  return 1 - std::pow(1 - u, 3);
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// What every state shares: the bar count, the layout and the two shapes.
struct Layout {
  double W = 0, H = 0;
  int n = 0;
  double R = 0;  // the tallest bar

  explicit Layout(const Frame& f) : W(f.size.width), H(f.size.height), R(0.86 * f.size.height) {
    const double g = f.gap ? f.gap->upper - f.gap->lower : 0;
    // About one bar per 5.6 points of free width: 56 points give 10. The minimum of 5 also keeps n
    // - 1 in L() above zero.
    n = static_cast<int>(std::clamp(std::round((W - g) / 5.6), 5.0, 40.0));
  }
  double L(int i) const { return static_cast<double>(i) / (n - 1); }
  // Near 1 in the middle, near 0.5 at the ends.
  double K(int i) const { return 0.5 + 0.5 * std::sin((i + 0.5) * kPi / n); }
};

// Bars fill the space left of a gap, then right of it, 2 points from every edge.
double centreX(const Layout& l, const Frame& f, int i) {
  if (!f.gap) return 2 + (l.W - 4) * l.L(i);
  const double M = f.gap->lower - 2;
  // Bars are spread on a line of length N with the gap cut out, and those past M are then moved to
  // its right. For a width of 256 and a gap of 100...200, M is 98 and N is 152, so the last bar
  // lands at 200 + 54 = 254.
  const double N = M + (l.W - f.gap->upper - 2);
  const double p = N * l.L(i);
  return p <= M ? p + 2 : f.gap->upper + (p - M);
}

HUDColor stateColor(HUDWaveState state, const HUDColors& c) {
  switch (state) {
    case HUDWaveState::idle:
      return c.foreground.withAlpha(c.foreground.alpha / 2);
    case HUDWaveState::listening:
      return c.listening;
    case HUDWaveState::transcribing:
      return c.transcribing;
    case HUDWaveState::cleaning:
      return c.cleaning;
    case HUDWaveState::done:
      return c.done;
    case HUDWaveState::nothing:
      return c.nothing;
    case HUDWaveState::error:
      return c.error;
  }
  return c.foreground;
}

Tick tickFor(const Layout& l, const Frame& f) {
  // The smaller limit wins: a 56 by 24 canvas gives min(33.6, 22.8) = 22.8.
  if (!f.gap) return {{l.W / 2, l.H / 2}, std::min(0.6 * l.W, 0.95 * l.H)};
  return {{(l.W + f.gap->upper) / 2, l.H / 2}, std::min(0.8 * (l.W - f.gap->upper), 0.9 * l.H)};
}

double level(const std::vector<float>& bands, int i, int n) {
  if (bands.empty()) return 0;
  const auto B = static_cast<int>(bands.size());
  // Integer division shares bands among bars: with 10 bars and 4 bands, bar 4 reads band 16 / 10 =
  // 1.
  const int index = std::min(i * B / n, B - 1);
  return std::clamp(static_cast<double>(bands[index]), 0.0, 1.0);
}

// Shapes bar i of `state`; `bar` arrives at the layout position with the
// state's colour.
void shape(HUDWaveState state, const Layout& l, const Frame& f, int i, const std::vector<CGPoint>& tick,
           HUDWaveBar& bar) {
  const double t = f.time, s = f.stateTime, L = l.L(i), K = l.K(i), R = l.R;
  double alphaFactor = 1;
  switch (state) {
    case HUDWaveState::idle:
      bar.height = 2.6 + 4.4 * std::pow(std::sin(kPi * L), 2);
      break;
    case HUDWaveState::listening:
      // Silence leaves 3 points, and K lets the middle bars rise higher than the outer ones.
      bar.height = 3 + K * (R - 3) * level(f.bands, i, l.n);
      break;
    case HUDWaveState::transcribing: {
      // The centre runs from -0.18 to 1.17 in about 1.4 s, so the pulse enters and leaves beyond
      // the row's ends, where its jump back hardly shows.
      const double c = std::fmod(0.95 * t, 1.35) - 0.18;
      const double U = std::exp(-std::pow(L - c, 2) / 0.01445);
      bar.height = 3 + 0.42 * R * U;
      alphaFactor = 0.38 + 0.62 * U;
      break;
    }
    case HUDWaveState::cleaning: {
      // Same idea, from -0.2 to 1.2 in 2 s.
      const double c = std::fmod(0.7 * t, 1.4) - 0.2;
      const double U = 0.85 * std::exp(-std::pow(L - c, 2) / 0.0288);
      bar.height = 3.2 + 0.16 * R * (1 + std::sin(3.4 * t - 0.75 * i));
      bar.width = 3.2;
      const HUDColor& to = f.colors.foreground;
      // U stays at or below 0.85, so some of the state's own colour remains. Alpha isn't mixed.
      bar.color = {lerp(bar.color.red, to.red, U), lerp(bar.color.green, to.green, U),
                   lerp(bar.color.blue, to.blue, U), bar.color.alpha};
      break;
    }
    case HUDWaveState::done: {
      // Bars leave one after another, 0.012 s apart; the last of 10 arrives after 0.108 + 0.32 s.
      const double e = ease((s - 0.012 * i) / kBlendSeconds);
      // The bounce starts where the sine is 0, so the size doesn't jump at 0.35 s.
      const double k = s > 0.35 ? 1 + 0.25 * std::exp(-7 * (s - 0.35)) * std::sin(18 * (s - 0.35)) : 1;
      // Shrinks from 3 to 2.6, the bar's width, so the settled bars are as tall as they are wide.
      bar.height = (3 - 0.4 * e) * k;
      bar.width = kBarWidth * k;
      bar.x = lerp(bar.x, tick[i].x, e);
      bar.y = lerp(bar.y, tick[i].y, e);
      break;
    }
    case HUDWaveState::nothing: {
      const double v = ease(2 * s);
      bar.height = 6 * K + (2 - 6 * K) * v;
      // y grows downwards, so the middle sags while the ends stay put.
      bar.y = l.H / 2 + 2.2 * v * std::sin(kPi * L);
      alphaFactor = 0.9 - 0.4 * v;
      break;
    }
    case HUDWaveState::error: {
      const double fraction = i % 2 == 0 ? 0.62 : 0.28;
      bar.height = R * fraction * (0.85 + 0.15 * std::sin(2 * t + i));
      // One offset for the whole row, fading to under 0.1 points after a second.
      bar.x += 3.2 * std::sin(38 * s) * std::exp(-3.5 * s);
      break;
    }
  }
  // A factor, so a translucent state colour keeps its own opacity in proportion.
  bar.color.alpha *= alphaFactor;
}

HUDWaveBar blend(const HUDWaveBar& from, const HUDWaveBar& to, double c) {
  return {lerp(from.x, to.x, c),
          lerp(from.y, to.y, c),
          lerp(from.width, to.width, c),
          lerp(from.height, to.height, c),
          {lerp(from.color.red, to.color.red, c), lerp(from.color.green, to.color.green, c),
           lerp(from.color.blue, to.color.blue, c), lerp(from.color.alpha, to.color.alpha, c)}};
}

}  // namespace

std::vector<HUDWaveBar> bars(HUDWaveState state, const Frame& frame) {
  const Layout l(frame);
  const std::vector<CGPoint> tick =
      state == HUDWaveState::done ? checkPoints(l.n, tickFor(l, frame), frame.quarterTurn) : std::vector<CGPoint>{};
  const HUDColor color = stateColor(state, frame.colors);
  std::vector<HUDWaveBar> result;
  result.reserve(l.n);
  for (int i = 0; i < l.n; ++i) {
    HUDWaveBar bar{centreX(l, frame, i), l.H / 2, kBarWidth, 0, color};
    shape(state, l, frame, i, tick, bar);
    result.push_back(bar);
  }
  return result;
}

std::vector<HUDWaveBar> bars(HUDWaveState state, std::optional<HUDWaveState> previous, const Frame& frame) {
  std::vector<HUDWaveBar> current = bars(state, frame);
  if (!previous || *previous == state) return current;
  const double c = ease(frame.stateTime / kBlendSeconds);
  if (c >= 1) return current;
  Frame settled = frame;
  // Ten seconds more ends the old state's one-off motions. `time` is kept, so its running motions
  // go on smoothly.
  settled.stateTime = frame.stateTime + 10;
  const std::vector<HUDWaveBar> before = bars(*previous, settled);
  for (std::size_t i = 0; i < current.size(); ++i) current[i] = blend(before[i], current[i], c);
  return current;
}

std::vector<CGPoint> checkPoints(int count, const Tick& tick, bool quarterTurn) {
  std::array<CGPoint, 3> v{{{-0.42, 0.02}, {-0.12, 0.32}, {0.44, -0.32}}};
  for (CGPoint& p : v) {
    // Turned about the origin first; after scaling and shifting, the tick would swing away from
    // its centre.
    if (quarterTurn) p = {-p.y, p.x};
    p = {tick.center.x + tick.size * p.x, tick.center.y + tick.size * p.y};
  }
  if (count <= 0) return {};
  // A single point is handled here because the spacing below divides by count - 1.
  if (count == 1) return {v[0]};
  const double first = std::hypot(v[1].x - v[0].x, v[1].y - v[0].y);
  const double second = std::hypot(v[2].x - v[1].x, v[2].y - v[1].y);
  const double total = first + second;
  std::vector<CGPoint> points;
  points.reserve(count);
  for (int k = 0; k < count; ++k) {
    const double d = total * k / (count - 1);
    if (d <= first) {
      // A tick of size 0 has strokes without length; the test avoids dividing by zero.
      const double u = first > 0 ? d / first : 0;
      points.push_back({lerp(v[0].x, v[1].x, u), lerp(v[0].y, v[1].y, u)});
    } else {
      const double u = second > 0 ? (d - first) / second : 0;
      points.push_back({lerp(v[1].x, v[2].x, u), lerp(v[1].y, v[2].y, u)});
    }
  }
  return points;
}

}  // namespace stenor::HUDEqualizer
