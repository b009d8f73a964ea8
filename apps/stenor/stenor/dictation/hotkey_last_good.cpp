/*
 * Keeps the last working shortcut in a small JSON file and decides what to do when the configured
 * one is loaded. load() turns a missing, malformed or unusable file into none, and save() uses it
 * to skip a write that would change nothing. resolveTriggerSettings() touches no file: its caller
 * passes in the stored settings, which count only when the trigger document is unreadable and no
 * shortcut is current.
 */
#include "stenor/dictation/hotkey_last_good.h"

#include <system_error>

#include "foundation/file_io.h"
#include "stenor/foundation/hotkey_settings.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {

std::optional<NativeTriggerSettings> HotkeyLastKnownGood::load(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return std::nullopt;
  const auto text = NativeStateFile::readText(*statusDir / kHotkeyLastGoodFileName, "The last working dictation shortcut",
                                              std::chrono::system_clock::now());
  if (!text) return std::nullopt;
  try {
    const auto document = foundation::parseJSON(*text);
    const auto& o = decoding::object(document, "last known good hotkey");
    const std::int64_t version = decoding::requireInt(o, "version");
    // The fields are decoded before the version is checked, so another version gives none either
    // way: by a decoding error or by the test below.
    NativeTriggerSettings settings{decoding::requireString(o, "captureMode"),
                                   NativeTriggerHotkey::fromJSON(decoding::require(o, "hotkey"))};
    if (version != 1) return std::nullopt;
    if (settings.captureMode != "toggle" && settings.captureMode != "hold") return std::nullopt;
    // A shortcut without a key code or without a recognised modifier is rejected: modifiers of
    // just "fn", for example, give a mask of 0.
    if (!settings.hotkey.keyCode || carbonModifiers(settings.hotkey.modifiers) == 0) return std::nullopt;
    return settings;
  } catch (const foundation::Error&) {
    return std::nullopt;
  }
}

void HotkeyLastKnownGood::save(const NativeTriggerSettings& settings, const std::optional<fs::path>& statusDir) {
  // An empty result never equals the settings, so a missing or unusable file is written anew.
  if (!statusDir || load(statusDir) == settings) return;
  const JSONObject document{
      {"version", 1}, {"captureMode", settings.captureMode}, {"hotkey", settings.hotkey.toJSON()}};
  try {
    foundation::createDirectories(*statusDir);
    foundation::writeFileAtomically(*statusDir / kHotkeyLastGoodFileName,
                                    foundation::writeJSON(document, {.pretty = true}));
  } catch (const foundation::Error&) {
    // Without a fallback file an unreadable trigger document releases the key.
  }
}

void HotkeyLastKnownGood::remove(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return;
  // With an error code fs::remove does not throw, and a file that is already gone is no error.
  std::error_code ignored;
  fs::remove(*statusDir / kHotkeyLastGoodFileName, ignored);
}

TriggerSettingsResolution resolveTriggerSettings(const NativeTriggerSettingsLoad& load,
                                                 const std::optional<NativeTriggerSettings>& current,
                                                 const std::optional<NativeTriggerSettings>& lastKnownGood) {
  using Kind = TriggerSettingsResolution::Kind;
  switch (load.kind) {
    case NativeTriggerSettingsLoad::Kind::configured:
      return {Kind::apply, load.settings, false};
    case NativeTriggerSettingsLoad::Kind::unset:
      return {Kind::apply, std::nullopt, false};
    case NativeTriggerSettingsLoad::Kind::unreadable:
      break;
  }
  // The order matters: a shortcut already in use wins over the stored one, so an unreadable
  // document does not change a running agent's key.
  if (current) return {Kind::keep, std::nullopt, false};
  if (lastKnownGood) return {Kind::apply, lastKnownGood, true};
  return {Kind::apply, std::nullopt, false};
}

}  // namespace stenor
