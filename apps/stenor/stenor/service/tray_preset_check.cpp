#include "stenor/service/tray_preset_check.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace stenor {
namespace {

// Both ends included; NaN is outside every range.
bool within(double value, double low, double high) { return value >= low && value <= high; }

bool absentOrWithin(const std::optional<double>& value, double low, double high) {
  return !value || within(*value, low, high);
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first failing check's message, or none.
std::optional<std::string> firstProblem(const TrayPreset& p) {
  const TrayAppearance& a = p.appearance;
  if (p.schemaVersion != TrayPreset::kSchemaVersion) return "unsupported tray preset schema";
  if (!oneOf(p.anchor, {"top-left", "top-center", "top-right", "left-center", "center", "right-center",
                        "bottom-left", "bottom-center", "bottom-right"}))
    return "unsupported tray anchor";
  if (p.mode && !oneOf(*p.mode, {"talk", "meet", "refine", "notes"})) return "unsupported tray mode";
  if (!within(a.width, 48, 240) || !within(a.height, 24, 64) || !within(std::fabs(p.offset.x), 0, 2000) ||
      !within(std::fabs(p.offset.y), 0, 2000))
    return "tray preset geometry is out of range";
  if (!absentOrWithin(a.shellOpacity, 0, 1) || !absentOrWithin(a.borderOpacity, 0, 1) ||
      !absentOrWithin(a.shadowStrength, 0, 1))
    return "tray appearance opacity is out of range";
  if (!absentOrWithin(a.borderWidth, 0, 4)) return "tray border width is out of range";
  if (!absentOrWithin(a.loiterLength, 24, 96) || !absentOrWithin(a.loiterThickness, 8, 28) ||
      !absentOrWithin(a.actionRailLength, 120, 240) || !absentOrWithin(a.actionIconSize, 28, 44) ||
      !absentOrWithin(a.resultFeedbackDuration, 0.4, 4))
    return "tray lifecycle customization is out of range";
  if (a.hoverAnimation && !oneOf(*a.hoverAnimation, {"none", "gentle", "strong"}))
    return "unsupported tray hover animation";
  return std::nullopt;
}

}  // namespace

TrayPreset decodeTrayPreset(const ContractParams& params) {
  if (!params || params->empty() || !hasParam(params, "preset"))
    throw TrayPresetRejection("configureTray requires a preset");
  TrayPreset preset = TrayPreset::fromJSON(params->at("preset"));
  if (auto problem = firstProblem(preset)) throw TrayPresetRejection(*problem);
  return preset;
}

}  // namespace stenor
