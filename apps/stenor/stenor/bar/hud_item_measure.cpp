/*
 * Turns bar items into widths in points by measuring the text an item will show and adding fixed
 * padding, or by taking a fixed size where there is no text. The single-item width is the base:
 * the row sums add it up and put the style's spacing between neighbours. Fonts are derived from
 * the style at call time and nothing is cached, so a changed style takes effect at the next
 * measurement.
 */
#include "stenor/bar/hud_item_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "stenor/bar/hud_model.h"

namespace stenor {

namespace {

double textWidth(const std::string& text, const appkit::Font& font) {
  return std::ceil(appkit::measureText(text, font).width);
}

}  // namespace

HUDFonts HUDFonts::of(const HUDStyle& style) {
  using appkit::FontFace;
  using appkit::FontWeight;
  const auto& m = style.metrics;
  return {{.size = m.titleSize, .weight = FontWeight::medium},
          {.size = m.detailSize, .weight = FontWeight::regular},
          {.size = m.detailSize, .weight = FontWeight::medium},
          {.size = m.keycapSize, .weight = FontWeight::medium, .face = FontFace::monospaced}};
}

std::string wordCountText(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " word" : " words");
}

std::string elapsedText(double seconds) {
  // Floors before clamping, so a negative span shows as 0:00; 125.9 seconds gives 2:05.
  const long long whole = std::max(0LL, static_cast<long long>(std::floor(seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

double HUDItemMeasure::controlSize() const {
  const double h = style.metrics.height;
  // A height of 36 gives 23.76, rounded to 24. A row that differs from the style's height caps
  // this at the row less 8 points: a row of 30 gives 22, and a low row may go under the minimum of
  // 20.
  double c = std::min(std::max(std::round(0.66 * h), 20.0), 30.0);
  if (rowHeight != h) c = std::min(c, rowHeight - 8);
  return c;
}

double HUDItemMeasure::width(const HUDItem& item) const {
  const HUDFonts fonts = HUDFonts::of(style);
  using K = HUDItem::Kind;
  switch (item.kind()) {
    case K::slot: return rowHeight - 10;
    case K::words: return textWidth(wordCountText(item.count()), fonts.detail);
    case K::note: return 13;
    case K::action: return textWidth(item.outcomeAction()->title(), fonts.medium) + 18;
    case K::start:
    case K::cancel:
    case K::stop: return controlSize();
    case K::timer: return std::max(textWidth("00:00", fonts.medium), textWidth(timerText, fonts.medium));
    case K::modelChip: return textWidth(std::string(cleanupShortName(cleanup)), fonts.medium) + 18;
    case K::hint:
    case K::keycap: return textWidth(item.text(), fonts.keycap) + 10;
  }
  return 0;
}

double HUDItemMeasure::width(const std::vector<HUDItem>& items) const {
  // Without this exit the unsigned size() - 1 would wrap for an empty list.
  if (items.empty()) return 0;
  double sum = 0;
  for (const HUDItem& item : items) sum += width(item);
  return sum + style.metrics.spacing * static_cast<double>(items.size() - 1);
}

double HUDItemMeasure::titleWidth(const std::string& text) const {
  return std::min(textWidth(text, HUDFonts::of(style).title), style.metrics.maxTitleWidth);
}

double HUDItemMeasure::belowWidth(const std::optional<HUDText>& text, const std::vector<HUDItem>& items) const {
  double sum = 0;
  // The text counts as one more element, so a title with two items gets two gaps.
  std::size_t elements = items.size();
  if (text) {
    sum += titleWidth(text->text);
    ++elements;
  }
  for (const HUDItem& item : items) sum += width(item);
  if (elements > 1) sum += style.metrics.spacing * static_cast<double>(elements - 1);
  return sum;
}

}  // namespace stenor
