/*
 * Runs the loaders one after another and discards what they return, since only their handling of a
 * damaged document is wanted here.
 */
#include "stenor/service/native_state_check.h"

#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/foundation/audio_input_preference.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/tray_preset.h"

namespace stenor {

void checkNativeStateFiles(const std::optional<std::filesystem::path>& statusDir) {
  (void)DictationPreferences::loadPersisted(statusDir);
  (void)loadAudioInputPreference(statusDir);
  (void)loadTrayPreset(statusDir);
  (void)loadRuntimePreset(statusDir);
  (void)HUDAppearance::load(statusDir);
  // Without a status directory there is no path to join "hud-assets" to, so the image library is
  // not built at all.
  if (statusDir) (void)HUDAssetLibrary(*statusDir / "hud-assets").list();
}

}  // namespace stenor
