/*
 * Converts the bar's appearance to and from JSON, decides which elements show, and loads, checks
 * and stores the document. Small tables pair enum values with their JSON words, and the switch
 * table also points at the matching override field, so reading, writing and lookup share one list.
 * Loading goes through the state file helper with the migrations and isValid; persisting checks
 * isValid before it touches the disk. Whether an element shows is decided by its switch first and
 * its level second.
 */
#include "stenor/bar/hud_appearance.h"

#include <algorithm>
#include <chrono>

#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/hud_json.h"
#include "stenor/foundation/native_state_file.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;
using E = HUDElement;

const char* const kFile = "hud-appearance.json";
const char* const kLabel = "Dictation bar appearance";

constexpr hudjson::Entry<HUDInteractionLevel> kLevels[] = {{HUDInteractionLevel::minimal, "minimal"},
                                                           {HUDInteractionLevel::standard, "standard"},
                                                           {HUDInteractionLevel::detailed, "detailed"}};

constexpr hudjson::Entry<HUDWaveformStyle> kWaveformStyles[] = {{HUDWaveformStyle::equalizer, "equalizer"},
                                                                {HUDWaveformStyle::thread, "thread"},
                                                                {HUDWaveformStyle::beads, "beads"}};

// The switches under their keys, in element order.
struct Switch {
  HUDElement element;
  const char* key;
  // A pointer to member, so one loop over the table can read or write the right field of any
  // overrides object.
  std::optional<bool> HUDElementOverrides::*value;
};
// The rows must stay in the enum's order, because switchOf uses the element's value as the index:
// receipt is 3 and must be row 3. A new element needs its row at the same position.
constexpr Switch kSwitches[] = {{E::buttons, "buttons", &HUDElementOverrides::buttons},
                                {E::timer, "timer", &HUDElementOverrides::timer},
                                {E::modelChip, "modelChip", &HUDElementOverrides::modelChip},
                                {E::receipt, "receipt", &HUDElementOverrides::receipt},
                                {E::wordCount, "wordCount", &HUDElementOverrides::wordCount},
                                {E::undoHint, "undoHint", &HUDElementOverrides::undoHint},
                                {E::hoverStart, "hoverStart", &HUDElementOverrides::hoverStart},
                                {E::shortcutHint, "shortcutHint", &HUDElementOverrides::shortcutHint},
                                {E::errorText, "errorText", &HUDElementOverrides::errorText},
                                {E::liveWords, "liveWords", &HUDElementOverrides::liveWords},
                                {E::idleLine, "idleLine", &HUDElementOverrides::idleLine}};

const Switch& switchOf(HUDElement element) { return kSwitches[static_cast<std::size_t>(element)]; }

// Both ends are included. NaN fails the comparisons, so it counts as out of range.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool speedsValid(const HUDAppearance& a) {
  return within(a.leadingSlot.speed, 0.25, 3) && within(a.trailingSlot.speed, 0.25, 3);
}

// The union of both slots' ids: an id used in both appears once, and the set keeps them sorted.
std::set<std::string> slotIds(const HUDAppearance& a) {
  std::set<std::string> ids = a.leadingSlot.assetIds();
  ids.merge(a.trailingSlot.assetIds());
  return ids;
}

JSONValue shapeJSON(const HUDAppearance::Shape& shape) {
  return JSONObject{{"height", shape.height},
                    {"cornerRadius", shape.cornerRadius ? JSONValue(*shape.cornerRadius) : JSONValue(nullptr)},
                    {"waveformWidth", shape.waveformWidth}};
}

// Absent height and width keep the struct's defaults, 36 and 56, while an absent radius stays
// absent. Ranges are not checked here; a height of 100 decodes and is refused later by isValid.
HUDAppearance::Shape shapeFromJSON(const JSONObject& o) {
  HUDAppearance::Shape shape;
  shape.height = decoding::optionalDouble(o, "height").value_or(shape.height);
  shape.cornerRadius = decoding::optionalDouble(o, "cornerRadius");
  shape.waveformWidth = decoding::optionalDouble(o, "waveformWidth").value_or(shape.waveformWidth);
  return shape;
}

}  // namespace

std::string_view interactionLevelText(HUDInteractionLevel level) { return hudjson::textOf(kLevels, level); }
std::optional<HUDInteractionLevel> interactionLevelFromText(std::string_view text) {
  return hudjson::caseOf(kLevels, text);
}

std::string_view elementText(HUDElement element) { return switchOf(element).key; }
std::optional<HUDElement> elementFromText(std::string_view text) {
  // The text is a string_view, so this compares characters, not pointers.
  for (const Switch& s : kSwitches)
    if (s.key == text) return s.element;
  return std::nullopt;
}

std::string_view waveformStyleText(HUDWaveformStyle style) { return hudjson::textOf(kWaveformStyles, style); }
std::optional<HUDWaveformStyle> waveformStyleFromText(std::string_view text) {
  return hudjson::caseOf(kWaveformStyles, text);
}

// Each level contains the one below it. Detailed is written as an exclusion, so a newly added
// element shows there unless it is named here, while the two lower levels must list it to show it.
bool levelIncludes(HUDInteractionLevel level, HUDElement element) {
  switch (level) {
    case HUDInteractionLevel::minimal:
      return element == E::hoverStart;
    case HUDInteractionLevel::standard:
      return element == E::buttons || element == E::hoverStart || element == E::errorText;
    case HUDInteractionLevel::detailed:
      return element != E::liveWords && element != E::idleLine;
  }
  return false;
}

std::vector<HUDElement> defaultElements(HUDInteractionLevel level) {
  std::vector<HUDElement> elements;
  // Walking the full element list gives the result its fixed order: standard yields buttons,
  // hoverStart, errorText.
  for (HUDElement e : kAllHUDElements)
    if (levelIncludes(level, e)) elements.push_back(e);
  return elements;
}

std::optional<bool> HUDElementOverrides::value(HUDElement element) const { return this->*switchOf(element).value; }

void HUDElementOverrides::set(HUDElement element, std::optional<bool> on) { this->*switchOf(element).value = on; }

// With the timer's switch unset, standard gives false and detailed gives true; a switch set to
// false hides the timer at both.
bool HUDElementOverrides::enabled(HUDElement element, HUDInteractionLevel level) const {
  return value(element).value_or(levelIncludes(level, element));
}

JSONValue HUDElementOverrides::toJSON() const {
  JSONObject o;
  for (const Switch& s : kSwitches) encoding::setOptional(o, s.key, this->*s.value);
  return o;
}

HUDElementOverrides HUDElementOverrides::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "elements");
  HUDElementOverrides overrides;
  // Only keys in the table are looked up, so an unknown key is ignored and is gone after the next
  // write.
  for (const Switch& s : kSwitches) overrides.*s.value = decoding::optionalBool(o, s.key);
  return overrides;
}

const HUDAppearance& HUDAppearance::defaultAppearance() {
  // Built once on first use and then shared, so callers may keep the reference.
  static const HUDAppearance appearance;
  return appearance;
}

HUDAppearance HUDAppearance::load(const std::optional<fs::path>& statusDir, foundation::SystemTime now) {
  if (!statusDir) return defaultAppearance();
  // Each step is keyed by the version it starts from. The one for version 0 returns the document
  // as it is; the one for version 1 may add a switch.
  const StateMigrations migrations{{0, [](JSONObject document) { return document; }},
                                   {1, &HUDAppearance::migrateFromVersion1}};
  const auto stored = NativeStateFile::load<HUDAppearance>(
      *statusDir / kFile, kLabel, kCurrentVersion, "schemaVersion", migrations,
      [](const HUDAppearance& a) { return a.isValid(); }, now);
  return stored.value_or(defaultAppearance());
}

HUDAppearance HUDAppearance::load(const std::optional<fs::path>& statusDir) {
  return load(statusDir, std::chrono::system_clock::now());
}

void HUDAppearance::persist(const std::optional<fs::path>& statusDir) const {
  // Checked before the folder is created, so a refused document leaves the disk untouched.
  if (!isValid() || !statusDir)
    throw SpikeError::socketFailed("Invalid dictation bar appearance or missing native store.");
  foundation::createDirectories(*statusDir);
  foundation::writeFileAtomically(*statusDir / kFile, foundation::writeJSON(toJSON()));
}

// The ranges are repeated in validationError, so a changed limit must be changed in both. Image
// ids are checked for form only, which needs no list of imported images.
bool HUDAppearance::isValid() const {
  if (schemaVersion != kCurrentVersion) return false;
  if (!within(shape.height, 28, 48)) return false;
  if (shape.cornerRadius && !within(*shape.cornerRadius, 0, 24)) return false;
  if (!within(shape.waveformWidth, 32, 120)) return false;
  if (!speedsValid(*this)) return false;
  const std::set<std::string> ids = slotIds(*this);
  return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return HUDAssetLibrary::isValidId(id); });
}

// Checks run in a fixed order and the first failure wins: a wrong version is reported before a bad
// height, and unknown images come last.
std::optional<std::string> HUDAppearance::validationError(const std::set<std::string>& knownAssets) const {
  if (schemaVersion != kCurrentVersion)
    return "This bar appearance is format " + std::to_string(schemaVersion) + "; this Vantle reads format " +
           std::to_string(kCurrentVersion) + ".";
  if (!within(shape.height, 28, 48)) return "Height must be between 28 and 48 points.";
  if (shape.cornerRadius && !within(*shape.cornerRadius, 0, 24))
    return "Corner radius must be between 0 and 24 points.";
  if (!within(shape.waveformWidth, 32, 120)) return "Waveform width must be between 32 and 120 points.";
  if (!speedsValid(*this)) return "Slot speed must be between 0.25\u00d7 and 3\u00d7.";
  // The first unknown id in sorted order, so the message is stable.
  for (const std::string& id : slotIds(*this))
    if (!knownAssets.count(id))
      return "The image " + foundation::graphemePrefix(id, 12) + " is not in your imported images. Import it again.";
  return std::nullopt;
}

// Turns {"shortcutHint": false} into the same object plus "hoverStart": false. A hint that is
// absent, true or not a boolean changes nothing, nor does a document whose elements are missing or
// not an object. The schemaVersion key is left alone.
JSONObject HUDAppearance::migrateFromVersion1(JSONObject document) {
  auto elements = document.find("elements");
  if (elements == document.end() || !elements->second.asObject()) return document;
  // Edits go to a copy, which replaces the original only after the hint, a pointer into that
  // original, has been read.
  JSONObject switches = *elements->second.asObject();
  const JSONValue* hint = elements->second.member("shortcutHint");
  const bool hintOff = hint && hint->asBool() && !*hint->asBool();
  // A hoverStart that is already stored wins, whatever its value.
  if (hintOff && !switches.count("hoverStart")) {
    switches["hoverStart"] = false;
    elements->second = std::move(switches);
  }
  return document;
}

JSONValue HUDAppearance::toJSON() const {
  return JSONObject{{"schemaVersion", schemaVersion},
                    {"level", std::string(interactionLevelText(level))},
                    {"elements", elements.toJSON()},
                    {"shape", shapeJSON(shape)},
                    {"waveform", std::string(waveformStyleText(waveform))},
                    {"preset", std::string(presetIdText(preset))},
                    {"colors", colors.toJSON()},
                    {"leadingSlot", leadingSlot.toJSON()},
                    {"trailingSlot", trailingSlot.toJSON()}};
}

// Starts from the defaults and overwrites what the document holds, so an absent key keeps its
// default. Limits are left to isValid.
HUDAppearance HUDAppearance::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "HUDAppearance");
  HUDAppearance a;
  // A document without a version is taken as the current one.
  a.schemaVersion = decoding::optionalInt(o, "schemaVersion").value_or(a.schemaVersion);
  a.level = hudjson::decode(o, "level", kLevels, a.level);
  if (const JSONObject* elements = hudjson::optionalObject(o, "elements"))
    a.elements = HUDElementOverrides::fromJSON(*elements);
  if (const JSONObject* shape = hudjson::optionalObject(o, "shape")) a.shape = shapeFromJSON(*shape);
  a.waveform = hudjson::decode(o, "waveform", kWaveformStyles, a.waveform);
  // Takes a lookup function where level and waveform take a table; the fallback works the same
  // way.
  a.preset = hudjson::decode(o, "preset", &presetIdFromText, a.preset);
  if (const JSONObject* colors = hudjson::optionalObject(o, "colors")) a.colors = HUDColors::fromJSON(*colors);
  if (const JSONObject* slot = hudjson::optionalObject(o, "leadingSlot")) a.leadingSlot = HUDMediaSlot::fromJSON(*slot);
  if (const JSONObject* slot = hudjson::optionalObject(o, "trailingSlot"))
    a.trailingSlot = HUDMediaSlot::fromJSON(*slot);
  return a;
}

}  // namespace stenor
