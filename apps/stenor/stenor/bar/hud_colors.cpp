/*
 * Holds the built-in colour sets and converts colours and presets to and from JSON. One table
 * pairs the JSON keys with the struct's members, and both the writer and the reader walk it, so
 * the two can't drift apart. The presets are built from text through the ordinary colour parser,
 * on first use.
 */
#include "stenor/bar/hud_colors.h"

#include "stenor/bar/hud_json.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;

// Read in both directions, so a new id needs its row here. `custom` has a text but no colour set
// below.
constexpr hudjson::Entry<HUDColorPresetID> kPresetIds[] = {
    {HUDColorPresetID::vantle, "vantle"},     {HUDColorPresetID::graphite, "graphite"},
    {HUDColorPresetID::paper, "paper"},       {HUDColorPresetID::midnight, "midnight"},
    {HUDColorPresetID::mono, "mono"},         {HUDColorPresetID::custom, "custom"}};

// The members of HUDColors under their keys, in the document's order.
struct Member {
  const char* key;
  // A pointer to member, which lets one loop reach a different colour on each pass.
  HUDColor HUDColors::*color;
};
// A colour left out of this table would be neither written nor read, and would keep its default
// after loading.
constexpr Member kMembers[] = {{"surface", &HUDColors::surface},       {"foreground", &HUDColors::foreground},
                               {"listening", &HUDColors::listening},   {"transcribing", &HUDColors::transcribing},
                               {"cleaning", &HUDColors::cleaning},     {"done", &HUDColors::done},
                               {"nothing", &HUDColors::nothing},       {"error", &HUDColors::error}};

// For literals known to parse: the optional is dereferenced without a check.
HUDColor hex(std::string_view text) { return *HUDColor::fromHexString(text); }

// Eight parameters of one type fill HUDColors by position. The order must match the struct's
// declaration, since a swap would still compile.
HUDColors colorsOf(std::string_view surface, std::string_view foreground, std::string_view listening,
                   std::string_view transcribing, std::string_view cleaning, std::string_view done,
                   std::string_view nothing, std::string_view error) {
  return {hex(surface), hex(foreground), hex(listening), hex(transcribing),
          hex(cleaning), hex(done),      hex(nothing),   hex(error)};
}

}  // namespace

std::string_view presetIdText(HUDColorPresetID id) { return hudjson::textOf(kPresetIds, id); }
std::optional<HUDColorPresetID> presetIdFromText(std::string_view text) {
  return hudjson::caseOf(kPresetIds, text);
}

JSONValue HUDColors::toJSON() const {
  JSONObject o;
  for (const Member& m : kMembers) o[m.key] = (this->*m.color).toJSON();
  return o;
}

HUDColors HUDColors::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "colors");
  HUDColors colors;
  // The key is passed twice: to find the value, and to name it in an error.
  for (const Member& m : kMembers) colors.*m.color = HUDColor::fromJSON(decoding::require(o, m.key), m.key);
  return colors;
}

JSONValue HUDColorPreset::toJSON() const {
  return JSONObject{{"id", std::string(presetIdText(id))},
                    {"name", name},
                    {"colors", colors.toJSON()},
                    {"cornerRadius", cornerRadius ? JSONValue(*cornerRadius) : JSONValue(nullptr)}};
}

// A static inside the function is built once, on the first call, and the reference stays valid
// afterwards. The surface's last byte is its opacity: C7 is 199 / 255, about 0.78.
const HUDColorPreset& HUDColorPreset::vantle() {
  static const HUDColorPreset preset{
      HUDColorPresetID::vantle, "Vantle",
      colorsOf("#16171BC7", "#F4F4F5", "#FD1C1E", "#F4F4F5", "#9DB4FF", "#7EE2A8", "#8B8B93", "#FFB04A"),
      std::nullopt};
  return preset;
}

// Cleaning and error share one red here, so colour alone doesn't tell them apart.
const HUDColorPreset& HUDColorPreset::graphite() {
  static const HUDColorPreset preset{
      HUDColorPresetID::graphite, "Graphite",
      colorsOf("#1C1C1EF5", "#EDEDEF", "#FFFFFF", "#EDEDEF", "#FF6363", "#59D499", "#77777F", "#FF6363"), 11.0};
  return preset;
}

const HUDColorPreset& HUDColorPreset::paper() {
  static const HUDColorPreset preset{
      HUDColorPresetID::paper, "Paper",
      colorsOf("#F6F6F7EB", "#18181B", "#18181B", "#18181B", "#4F46E5", "#15803D", "#A1A1AA", "#C2410C"), 12.0};
  return preset;
}

const HUDColorPreset& HUDColorPreset::midnight() {
  static const HUDColorPreset preset{
      HUDColorPresetID::midnight, "Midnight",
      colorsOf("#0C1226E6", "#E0F2FE", "#7DD3FC", "#E0F2FE", "#C4B5FD", "#86EFAC", "#64748B", "#FDA4AF"),
      std::nullopt};
  return preset;
}

// Apart from the surface and the grey of `nothing`, everything is white, so the states differ by
// shape and motion.
const HUDColorPreset& HUDColorPreset::mono() {
  static const HUDColorPreset preset{
      HUDColorPresetID::mono, "Mono",
      colorsOf("#000000EB", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#6B6B6B", "#FFFFFF"),
      std::nullopt};
  return preset;
}

const std::vector<HUDColorPreset>& HUDColorPreset::all() {
  // Holds copies, made through the functions above so that each preset exists before it is copied.
  static const std::vector<HUDColorPreset> presets{vantle(), graphite(), paper(), midnight(), mono()};
  return presets;
}

}  // namespace stenor
