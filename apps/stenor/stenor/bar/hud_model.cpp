/*
 * Derives what the bar shows from the model's fields: a meter level, the resolved content and the
 * key that tells layouts apart. Content is resolved anew on each call from a context filled from
 * the model, and the layout key holds two such results, pill and island. The cleanup names are
 * plain lookups.
 */
#include "stenor/bar/hud_model.h"

namespace stenor {

const std::vector<float>& silentMeterBands() {
  static const std::vector<float> bands(9, 0.0f);
  return bands;
}

double HUDModel::level() const {
  if (phase.kind() != DictationHUDPhase::Kind::recording) return 0;
  float sum = 0;
  for (float band : bands) sum += band;
  // Dividing by at least 1 avoids 0/0 for empty bands; nine bands summing to 4.5 give 0.5.
  const double count = bands.size() < 2 ? 1.0 : static_cast<double>(bands.size());
  return static_cast<double>(sum) / count;
}

HUDBarContent HUDModel::content(bool island) const {
  HUDBarContent::Context context;
  context.phase = phase;
  context.warning = warning;
  context.hovered = hovered;
  context.hotkey = hotkey;
  context.limitWarning = limitWarning;
  context.busyNotice = busyNotice;
  context.appearance = appearance;
  context.island = island;
  for (const auto& [id, file] : assets) context.assets.insert(id);
  context.vertical = vertical;
  HUDBarContent content = HUDBarContent::resolveItems(context);
  // Set last because readsVertically() asks the resolved content, whereas the resolver was given
  // the model's own setting.
  content.vertical = vertical && !island && content.readsVertically();
  return content;
}

HUDModel::LayoutKey HUDModel::layoutKey() const {
  LayoutKey key{content(false), content(true), vertical, notch, appearance, std::nullopt};
  // The id makes two outcomes with equal content differ in key; the receipt is read only in the
  // outcome phase.
  if (phase.kind() == DictationHUDPhase::Kind::outcome) key.receiptId = phase.receipt()->id;
  return key;
}

std::string_view cleanupShortName(DictationPreferences::Cleanup cleanup) {
  using C = DictationPreferences::Cleanup;
  switch (cleanup) {
    case C::autoMode: return "Auto";
    case C::off: return "Off";
    case C::light: return "Light";
    case C::balanced: return "Balanced";
    case C::smart: return "Smart";
  }
  return "Auto";
}

std::string_view cleanupDescription(DictationPreferences::Cleanup cleanup) {
  using C = DictationPreferences::Cleanup;
  switch (cleanup) {
    case C::autoMode: return "Automatic — the cleanup model you chose";
    case C::off: return "Off — exact transcript";
    case C::light: return "Light — remove ums and uhs";
    case C::balanced: return "Balanced — local model, fast";
    case C::smart: return "Smart — local model, thorough";
  }
  return "";
}

}  // namespace stenor
