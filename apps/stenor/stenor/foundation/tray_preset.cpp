/*
 * Converts a TrayPreset to JSON and back and keeps it in one file of the status directory. Tables
 * that pair a JSON key with a member pointer drive both directions, so writing and reading the
 * appearance cannot drift apart in their keys. Saving goes through toJSON and an atomic write;
 * loading goes through NativeStateFile and falls back to the built-in preset when that yields
 * nothing.
 */
#include "stenor/foundation/tray_preset.h"

#include <chrono>
#include <exception>

#include "foundation/file_io.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

const char* const kFile = "tray-preset.json";

// The appearance's fields by JSON key, grouped by how each is read.
template <class M>
struct Field {
  const char* key;
  M TrayAppearance::*member;
};

// A new TrayAppearance field is saved and read back only if it gets a row in the table for its
// type, or a line in both appearanceJSON and appearanceFromJSON. Without either it silently keeps
// its default after a load.
constexpr Field<double> kNumbers[] = {
    {"width", &TrayAppearance::width},
    {"height", &TrayAppearance::height},
    {"cornerRadius", &TrayAppearance::cornerRadius},
    {"rotation", &TrayAppearance::rotation},
};
constexpr Field<std::string> kStrings[] = {
    {"visualizer", &TrayAppearance::visualizer},       {"visualizerColor", &TrayAppearance::visualizerColor},
    {"visualizerSize", &TrayAppearance::visualizerSize}, {"themeMode", &TrayAppearance::themeMode},
    {"iconPlacement", &TrayAppearance::iconPlacement}, {"iconStyle", &TrayAppearance::iconStyle},
    {"iconMediaSource", &TrayAppearance::iconMediaSource}, {"iconMediaType", &TrayAppearance::iconMediaType},
};
constexpr Field<std::optional<std::string>> kOptionalStrings[] = {
    {"shellColor", &TrayAppearance::shellColor},
    {"borderColor", &TrayAppearance::borderColor},
    {"readyColor", &TrayAppearance::readyColor},
    {"recordingColor", &TrayAppearance::recordingColor},
    {"processingColor", &TrayAppearance::processingColor},
    {"recoverableColor", &TrayAppearance::recoverableColor},
    {"blockedColor", &TrayAppearance::blockedColor},
    {"hoverAnimation", &TrayAppearance::hoverAnimation},
};
constexpr Field<std::optional<double>> kOptionalNumbers[] = {
    {"shellOpacity", &TrayAppearance::shellOpacity},
    {"borderOpacity", &TrayAppearance::borderOpacity},
    {"borderWidth", &TrayAppearance::borderWidth},
    {"shadowStrength", &TrayAppearance::shadowStrength},
    {"loiterLength", &TrayAppearance::loiterLength},
    {"loiterThickness", &TrayAppearance::loiterThickness},
    {"actionRailLength", &TrayAppearance::actionRailLength},
    {"actionIconSize", &TrayAppearance::actionIconSize},
    {"resultFeedbackDuration", &TrayAppearance::resultFeedbackDuration},
};

JSONValue appearanceJSON(const TrayAppearance& a) {
  // These two are the integer and the boolean of the appearance; no table covers their types, so
  // both functions name them by hand.
  JSONObject o{{"barCount", a.barCount}, {"iconEnabled", a.iconEnabled}};
  for (const auto& f : kNumbers) o[f.key] = a.*f.member;
  for (const auto& f : kStrings) o[f.key] = a.*f.member;
  for (const auto& f : kOptionalStrings) encoding::setOptional(o, f.key, a.*f.member);
  for (const auto& f : kOptionalNumbers) encoding::setOptional(o, f.key, a.*f.member);
  return o;
}

TrayAppearance appearanceFromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "appearance");
  // The defaults set here do not survive: the loops overwrite each member, optional ones included.
  // A document without "shellColor" therefore gives an empty optional, not "#202322".
  TrayAppearance a;
  for (const auto& f : kNumbers) a.*f.member = decoding::requireDouble(o, f.key);
  for (const auto& f : kStrings) a.*f.member = decoding::requireString(o, f.key);
  for (const auto& f : kOptionalStrings) a.*f.member = decoding::optionalString(o, f.key);
  for (const auto& f : kOptionalNumbers) a.*f.member = decoding::optionalDouble(o, f.key);
  // A fractional count such as 2.5 is refused, and that makes the whole document unusable, not
  // just this field.
  a.barCount = decoding::requireInt(o, "barCount");
  a.iconEnabled = decoding::requireBool(o, "iconEnabled");
  return a;
}

}  // namespace

JSONValue TrayPreset::toJSON() const {
  JSONObject o{{"schemaVersion", schemaVersion},
               {"anchor", anchor},
               {"offset", JSONObject{{"x", offset.x}, {"y", offset.y}}},
               {"idleVisibility", idleVisibility},
               {"appearance", appearanceJSON(appearance)}};
  encoding::setOptional(o, "displayId", displayId);
  encoding::setOptional(o, "mode", mode);
  return o;
}

TrayPreset TrayPreset::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "TrayPreset");
  const JSONObject& offset = decoding::object(decoding::require(o, "offset"), "offset");
  TrayPreset p;
  // The version is taken as stored and not compared with kSchemaVersion here; loadTrayPreset
  // passes the supported version to the loader for that.
  p.schemaVersion = decoding::requireInt(o, "schemaVersion");
  p.anchor = decoding::requireString(o, "anchor");
  p.offset = {decoding::requireDouble(offset, "x"), decoding::requireDouble(offset, "y")};
  p.displayId = decoding::optionalString(o, "displayId");
  p.idleVisibility = decoding::requireString(o, "idleVisibility");
  p.mode = decoding::optionalString(o, "mode");
  p.appearance = appearanceFromJSON(decoding::require(o, "appearance"));
  return p;
}

TrayPreset loadTrayPreset(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return {};
  // The label opens the notice for an unusable document, as in "Floating bar style could not be
  // read because ...", so changing it changes text that users see.
  auto stored = NativeStateFile::load<TrayPreset>(*statusDir / kFile, "Floating bar style",
                                                  TrayPreset::kSchemaVersion, "schemaVersion", {}, {},
                                                  std::chrono::system_clock::now());
  return stored.value_or(TrayPreset{});
}

void persistTrayPreset(const TrayPreset& preset, const std::optional<fs::path>& statusDir) {
  if (!statusDir) return;
  // A first save may come before the status folder exists, so it is created ahead of the write.
  foundation::createDirectories(*statusDir);
  foundation::writeFileAtomically(*statusDir / kFile, foundation::writeJSON(preset.toJSON(), {.pretty = true}));
}

JSONValue trayPresetValue(const TrayPreset& preset) {
  try {
    // Going through text changes the kind of number: width is the double 96.0, is written as 96
    // and parses back as an integer, while 0.95 stays a double.
    return foundation::parseJSON(foundation::writeJSON(preset.toJSON()));
  } catch (const std::exception&) {
    return nullptr;  // a non-finite number cannot be encoded
  }
}

}  // namespace stenor
