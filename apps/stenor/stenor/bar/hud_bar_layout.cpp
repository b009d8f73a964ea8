/*
 * Turns the bar's content and style into rectangles for drawing. HUDBarLayout::make() resolves the
 * style, asks the model for content, fixes the row height and measure, and then picks one form:
 * awake island, sleeping island, sliver, column or pill. The pill and the column share
 * rowElements() and walk a cursor along the result, while the island takes its widths from
 * HUDIslandGeometry::compute(). Style, content and row height must be set on the layout before a
 * form function runs, since those functions read them from there.
 */
#include "stenor/bar/hud_bar_layout.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace stenor {

using foundation::CGRect;
using foundation::CGSize;

namespace {

// Halves away from zero, as every bar measure rounds.
double roundHalfAway(double x) { return std::round(x); }

// A sized piece that has no position yet. With Role::item the item must be present, because
// place() dereferences it without a check.
struct Element {
  std::optional<HUDItem> item;  // absent: the waveform or the title
  enum class Role { item, wave, title } role = Role::item;
  CGSize size;
};

// Text heights come from the digit "0" and not from the item's own text, so items of one kind line
// up whatever they say. A key cap adds 6 for its frame: a digit 14.2 high gives 15 + 6 = 21.
double itemHeight(const HUDItem& item, const HUDItemMeasure& measure) {
  const HUDFonts fonts = HUDFonts::of(measure.style);
  using K = HUDItem::Kind;
  switch (item.kind()) {
    case K::start:
    case K::cancel:
    case K::stop:
    case K::modelChip:
    case K::action: return measure.controlSize();
    case K::hint:
    case K::keycap: return std::ceil(appkit::measureText("0", fonts.keycap).height) + 6;
    // Leaves 5 above and below the image once it is centred in the row; a 36 high row gives 26.
    case K::slot: return measure.rowHeight - 10;
    case K::timer:
    case K::words: return std::ceil(appkit::measureText("0", fonts.detail).height);
    case K::note: return 13;
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn when
  // a new kind has no height.
  return 0;
}

Element itemElement(const HUDItem& item, const HUDItemMeasure& measure) {
  return {item, Element::Role::item, {measure.width(item), itemHeight(item, measure)}};
}

// Items are appended, so layout.items keeps the order of the calls. The wave and the title have
// one frame each, and a second call would replace it.
void place(HUDBarLayout& layout, const Element& element, const CGRect& frame) {
  switch (element.role) {
    case Element::Role::item: layout.items.push_back({*element.item, frame}); break;
    case Element::Role::wave: layout.wave = frame; break;
    case Element::Role::title: layout.title = frame; break;
  }
}

// Turning the sliver swaps its sides and its padding together. An idleSliver of 40 by 8 gives a 60
// by 32 layout with the outline at (10, 12); vertically it gives 32 by 60 with the outline at (12,
// 10).
void layoutSliver(HUDBarLayout& layout, bool vertical) {
  const CGSize box = vertical ? CGSize{layout.style.metrics.idleSliver.height, layout.style.metrics.idleSliver.width}
                              : layout.style.metrics.idleSliver;
  const double padX = vertical ? 12 : 10, padY = vertical ? 10 : 12;
  layout.form = HUDBarLayout::Form::sliver;
  layout.size = {box.width + 2 * padX, box.height + 2 * padY};
  layout.outline = CGRect(padX, padY, box.width, box.height);
  const double h = layout.style.metrics.height;
  // Derived from the full bar height, not the sliver's. With a height of 36, no set radius gives
  // 18, a set 10 stays 10, and a set 30 is cut to 18.
  layout.cornerRadius = std::min(h / 2, layout.style.metrics.cornerRadius.value_or(h / 2));
  // Half the sliver's length and 2 thick, centred in the outline; a 40 by 8 sliver gets a 20 by 2
  // line at (20, 15).
  const CGSize line = vertical ? CGSize{2, box.height / 2} : CGSize{box.width / 2, 2};
  layout.sliverLine = CGRect(layout.outline.midX() - line.width / 2, layout.outline.midY() - line.height / 2,
                             line.width, line.height);
}

// Fixes the reading order for both forms: leading items, wave, title, trailing items. For a column
// the wave's sides are swapped and the title is left out, even if the content has text.
std::vector<Element> rowElements(const HUDBarLayout& layout, const HUDItemMeasure& measure,
                                 const std::string& titleText, bool column) {
  std::vector<Element> elements;
  for (const HUDItem& item : layout.content.leading) elements.push_back(itemElement(item, measure));
  if (layout.content.showsWave) {
    const CGSize wave = pillWaveSize(layout.style, layout.content.state);
    elements.push_back({std::nullopt, Element::Role::wave, column ? CGSize{wave.height, wave.width} : wave});
  }
  if (layout.content.text && !column) {
    const double height = std::ceil(appkit::measureText(titleText, HUDFonts::of(layout.style).title).height);
    elements.push_back({std::nullopt, Element::Role::title, {measure.titleWidth(titleText), height}});
  }
  for (const HUDItem& item : layout.content.trailing) elements.push_back(itemElement(item, measure));
  return elements;
}

// With a height of 36 the edge is 6 and x is 6. A lone wave 60 wide starts at 12 and the pill
// becomes 12 + 60 + 12 = 84 wide.
void layoutPill(HUDBarLayout& layout, const HUDItemMeasure& measure) {
  const auto& m = layout.style.metrics;
  const double h = m.height, e = pillEdgePadding(h), x = roundHalfAway(0.16 * h);
  const bool wave = layout.content.showsWave;
  const std::string titleText = layout.content.text ? layout.content.text->text : "";
  const std::vector<Element> elements = rowElements(layout, measure, titleText, false);
  // A wave that touches the rounded end gets extra room x; with a leading item in front of it the
  // plain edge is enough.
  double cursor = e + (wave && layout.content.leading.empty() ? x : 0);
  for (const Element& element : elements) {
    place(layout, element, CGRect(cursor, (h - element.size.height) / 2, element.size.width, element.size.height));
    cursor += element.size.width + m.spacing;
  }
  // The loop adds spacing after every element, so the last one is taken back. With no elements
  // nothing was added, and subtracting would make the pill too narrow.
  if (!elements.empty()) cursor -= m.spacing;
  cursor += e + (wave && !layout.content.text && layout.content.trailing.empty() ? x : 0);
  layout.form = HUDBarLayout::Form::pill;
  // Rounded up, so that a fractional content width is never cut off at the right end.
  layout.size = {std::ceil(cursor), h};
  layout.outline = CGRect(0, 0, layout.size.width, h);
  layout.cornerRadius = std::min(h / 2, m.cornerRadius.value_or(h / 2));
}

// The pill's arithmetic turned by a quarter: elements stack from the top and are centred across
// the width.
void layoutColumn(HUDBarLayout& layout, const HUDItemMeasure& measure) {
  const auto& m = layout.style.metrics;
  const double h = m.height, e = pillEdgePadding(h), x = roundHalfAway(0.16 * h);
  const bool wave = layout.content.showsWave;
  const std::vector<Element> elements = rowElements(layout, measure, "", true);
  double widest = 0, stacked = 0;
  for (const Element& element : elements) {
    widest = std::max(widest, element.size.width);
    stacked += element.size.height;
  }
  // The check also guards the subtraction: size() is unsigned, so size() - 1 on an empty list
  // would wrap to a huge number.
  if (!elements.empty()) stacked += m.spacing * static_cast<double>(elements.size() - 1);
  const double top = e + (wave && layout.content.leading.empty() ? x : 0);
  // Text is not tested here as it is in the pill, because a column never stacks a title and the
  // wave is last whenever nothing trails.
  const double bottom = e + (wave && layout.content.trailing.empty() ? x : 0);
  const double width = std::max(h, widest + 8);
  // Never shorter than the bar's height. With edges of 6 and one item 14 high the need is 26; at a
  // height of 36 the spare 10 is split, and the item starts at 6 + 5 = 11.
  const double height = std::max(h, top + stacked + bottom);
  // The stack is centred in a column taller than it needs.
  double cursor = top + (height - (top + stacked + bottom)) / 2;
  for (const Element& element : elements) {
    place(layout, element,
          CGRect((width - element.size.width) / 2, cursor, element.size.width, element.size.height));
    cursor += element.size.height + m.spacing;
  }
  layout.form = HUDBarLayout::Form::column;
  // The wave frame already has its sides swapped; this flag records that the wave is turned.
  layout.waveTurned = wave;
  layout.size = {std::ceil(width), std::ceil(height)};
  layout.outline = CGRect(0, 0, layout.size.width, layout.size.height);
  layout.cornerRadius = std::min(h / 2, m.cornerRadius.value_or(h / 2));
}

// Lays out a wing row as high as the row, and below it an optional second row. An empty notch
// means a floating island.
void layoutAwakeIsland(HUDBarLayout& layout, const HUDItemMeasure& measure, std::optional<CGSize> notch) {
  const auto& is = layout.style.island;
  const auto& m = layout.style.metrics;
  const double R = layout.rowHeight;
  const HUDIslandGeometry g = HUDIslandGeometry::compute(layout.content, layout.style, R, notch,
                                                         measure.cleanup, measure.timerText);
  layout.islandGeometry = g;
  const double W = g.width;
  // The wing row.
  double cursor = is.padding;
  for (const HUDItem& item : layout.content.leading) {
    const Element element = itemElement(item, measure);
    place(layout, element, CGRect(cursor, (R - element.size.height) / 2, element.size.width, element.size.height));
    cursor += element.size.width + m.spacing;
  }
  if (layout.content.showsWave) {
    // Adding leadingFill to this x gives exactly the notch's left edge, because compute() derives
    // the fill from the same padding, width and gap.
    const double left = is.padding + g.leadingWidth + (g.leadingWidth > 0 ? is.contentGap : 0);
    const double waveWidth = g.leadingFill + g.notchWidth + g.trailingFill;
    layout.wave = CGRect(left, 6, waveWidth, R - 12);
    // The gap is measured from the wave frame's own left edge, not from the island's. The wave
    // frame runs on behind the notch and the gap marks the hidden stretch.
    if (g.notchWidth > 0) layout.waveGap = HUDEqualizer::Gap{g.leadingFill, g.leadingFill + g.notchWidth};
  }
  // Trailing items are anchored to the right, so they stay at the edge when the row below widens
  // the island.
  cursor = W - is.padding - g.trailingWidth;
  for (const HUDItem& item : HUDIslandGeometry::wingTrailing(layout.content)) {
    const Element element = itemElement(item, measure);
    place(layout, element, CGRect(cursor, (R - element.size.height) / 2, element.size.width, element.size.height));
    cursor += element.size.width + m.spacing;
  }
  double height = R;
  // Tests whether a width is present, not whether it is above zero; compute() leaves it empty when
  // there is nothing to show below.
  if (g.belowWidth) {
    const double rowTop = R;
    // Live words take the whole lower row, so any text or action is not placed while they show.
    if (layout.content.liveWords) {
      layout.ticker = CGRect(16, rowTop, W - 32, is.belowHeight);
    } else {
      const double rowWidth = measure.belowWidth(layout.content.text, HUDIslandGeometry::belowItems(layout.content));
      // Text and actions are centred as one group, then placed from left to right.
      cursor = (W - rowWidth) / 2;
      if (layout.content.text) {
        const double width = measure.titleWidth(layout.content.text->text);
        const double th = std::ceil(appkit::measureText(layout.content.text->text, HUDFonts::of(layout.style).title).height);
        layout.title = CGRect(cursor, rowTop + (is.belowHeight - th) / 2, width, th);
        cursor += width + m.spacing;
      }
      for (const HUDItem& item : HUDIslandGeometry::belowItems(layout.content)) {
        const Element element = itemElement(item, measure);
        place(layout, element, CGRect(cursor, rowTop + (is.belowHeight - element.size.height) / 2,
                                      element.size.width, element.size.height));
        cursor += element.size.width + m.spacing;
      }
    }
    height += is.belowHeight + 6;
  }
  layout.form = HUDBarLayout::Form::islandAwake;
  layout.size = {std::ceil(W), std::ceil(height)};
  layout.outline = CGRect(0, 0, layout.size.width, layout.size.height);
  // The top corners are square only where the island meets a real notch; a floating one is rounded
  // with its own radius.
  layout.squareTop = notch.has_value();
  layout.cornerRadius = notch ? is.bottomRadius : is.floatingRadius;
}

}  // namespace

// For example, 36 gives 6, 20 gives 3 raised to 5, and 70 gives 12 cut to 10.
double pillEdgePadding(double height) { return std::clamp(roundHalfAway(0.17 * height), 5.0, 10.0); }

// An idle wave is narrower: a width of 60 becomes 36. The height leaves 6 above and below but
// never drops under 14, so a bar 24 high still gets 14.
CGSize pillWaveSize(const HUDStyle& style, HUDWaveState state) {
  const double w = style.metrics.waveformWidth;
  return {state == HUDWaveState::idle ? roundHalfAway(0.6 * w) : w, std::max(style.metrics.height - 12, 14.0)};
}

// Zero when no recording has started. A frozen time wins over the caller's, and a start later than
// the current time gives zero, not a negative time.
double elapsedSeconds(const HUDModel& model, foundation::SystemTime now) {
  if (!model.recordingStartedAt) return 0;
  const foundation::SystemTime current = model.frozenNow.value_or(now);
  const double seconds = std::chrono::duration<double>(current - *model.recordingStartedAt).count();
  return std::max(0.0, seconds);
}

// Together with wingTrailing() this splits the trailing items in two, keeping their order. The two
// conditions must stay exact opposites, or an item would be drawn twice or not at all.
std::vector<HUDItem> HUDIslandGeometry::belowItems(const HUDBarContent& content) {
  std::vector<HUDItem> items;
  for (const HUDItem& item : content.trailing)
    if (item.kind() == HUDItem::Kind::action) items.push_back(item);
  return items;
}

std::vector<HUDItem> HUDIslandGeometry::wingTrailing(const HUDBarContent& content) {
  std::vector<HUDItem> items;
  for (const HUDItem& item : content.trailing)
    if (item.kind() != HUDItem::Kind::action) items.push_back(item);
  return items;
}

// Both wings get the same width, which keeps the notch centred however uneven the items are; the
// wave fills the difference on the shorter side.
HUDIslandGeometry HUDIslandGeometry::compute(const HUDBarContent& content, const HUDStyle& style,
                                             double rowHeight, std::optional<CGSize> notch,
                                             DictationPreferences::Cleanup cleanup, const std::string& timerText) {
  const auto& is = style.island;
  const double P = is.padding, G = is.contentGap, N = notch ? notch->width : 0;
  const bool wave = content.showsWave;
  const HUDItemMeasure measure{style, rowHeight, cleanup, timerText};
  HUDIslandGeometry g;
  g.notchWidth = N;
  const std::vector<HUDItem> below = belowItems(content);
  if (content.liveWords) {
    g.belowWidth = is.liveMinWidth;
  } else if (content.text || !below.empty()) {
    // The extra 32 leaves a margin of 16 on each side of the centred row.
    g.belowWidth = measure.belowWidth(content.text, below) + 32;
  }
  const double L = measure.width(content.leading);
  const double T = measure.width(wingTrailing(content));
  g.leadingWidth = L;
  g.trailingWidth = T;
  double u = 0, t = 0, w = 0, e = 0;
  if (wave) {
    u = std::max(roundHalfAway(0.55 * style.metrics.waveformWidth), 20.0);
    t = L > 0 ? G : 0;
    w = T > 0 ? G : 0;
  } else {
    // With no wave to separate them, items would touch the notch, so a gap is kept there. A
    // floating island needs none.
    e = N > 0 ? G : 0;
  }
  // Take P 12, G 8, N 200, a waveform width of 60, L 26 and T 50. Then u is 33 and wing is 12 + 33
  // + 58 = 103, so the fills are 57 and 33 and the width is 406. The fuller side always keeps
  // exactly u.
  const double wing = e + P + u + std::max(L + t, T + w);
  if (wave) {
    g.leadingFill = wing - P - L - t;
    g.trailingFill = wing - P - T - w;
  }
  g.width = N + 2 * wing;
  if (g.belowWidth) {
    // The cap limits only the widening for the lower row; wings already wider than it keep their
    // width. Going on from 406, a lower row of 480 with a cap of 460 gives 460, and each fill
    // grows by 27.
    const double target = std::min(std::max(*g.belowWidth, g.width), is.belowMaxWidth);
    if (wave && g.width < target) {
      g.leadingFill += (target - g.width) / 2;
      g.trailingFill += (target - g.width) / 2;
      g.width = target;
    } else {
      g.width = std::max(g.width, target);
    }
  }
  return g;
}

HUDBarLayout HUDBarLayout::make(const HUDModel& model, HUDColorScheme scheme, HUDPlacementMode placement,
                                foundation::SystemTime now) {
  HUDBarLayout layout;
  layout.island = placement == HUDPlacementMode::notch;
  layout.style = HUDStyle::resolve(model.appearance, scheme);
  // Must come before anything is measured or copied from the style. A floating island keeps the
  // ordinary style.
  if (layout.island && model.notch) layout.style = layout.style.onNotchFill();
  layout.content = model.content(layout.island);
  const bool notched = layout.island && model.notch.has_value();
  layout.rowHeight = layout.island ? (notched ? model.notch->height : layout.style.island.floatingRowHeight)
                                   : layout.style.metrics.height;
  // The timer's text is made once here, so every width in this layout is measured from the same
  // elapsed time.
  const HUDItemMeasure measure{layout.style, layout.rowHeight, model.cleanup, elapsedText(elapsedSeconds(model, now))};
  // The order of the branches matters. An open island is taken first, so the next branch can only
  // be a collapsed one on a notch; a collapsed floating island falls through to the sliver, and
  // column and pill are left for the bar outside the island.
  if (layout.island && !layout.content.collapsed) {
    layoutAwakeIsland(layout, measure, notched ? model.notch : std::nullopt);
  } else if (notched) {
    layout.form = Form::islandAsleep;
    // The sleeping island covers the notch exactly. Reading model.notch is valid here because
    // notched is true only when it has a value.
    layout.size = *model.notch;
    layout.outline = CGRect(0, 0, model.notch->width, model.notch->height);
    layout.squareTop = true;
    layout.cornerRadius = model.notch->height / 3;
  } else if (layout.content.collapsed) {
    layoutSliver(layout, layout.content.vertical);
  } else if (layout.content.vertical) {
    layoutColumn(layout, measure);
  } else {
    layoutPill(layout, measure);
  }
  return layout;
}

}  // namespace stenor
