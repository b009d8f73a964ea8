/*
 * Renders the controller's health snapshot as one JSON object with fixed member names, turning
 * flags into words and missing times into null.
 */
#include "stenor/dictation/dictation_hotkey_health.h"

namespace stenor {
namespace {

foundation::JSONValue timeOrNull(const std::optional<foundation::SystemTime>& time) {
  // A time that was never set becomes JSON null, so its member stays present in the object.
  if (!time) return nullptr;
  return foundation::iso8601(*time);
}

}  // namespace

std::string_view rawValue(DictationHotkeyTapDisable reason) {
  // Any value other than timeout reads as user input.
  return reason == DictationHotkeyTapDisable::timeout ? "timeout" : "user input";
}

foundation::JSONValue DictationHotkeyHealth::json() const {
  return foundation::JSONObject{
      {"tap", tapActive ? "active" : "inactive"},
      {"carbon", carbonRegistered ? "registered" : "unregistered"},
      {"suspended", suspended},
      {"tapDisabledByTimeout", tap.disabledByTimeout},
      {"tapDisabledByUserInput", tap.disabledByUserInput},
      {"lastTapDisabledAt", timeOrNull(lastTapDisabledAt)},
      {"leaks", leaks},
      {"lastLeakAt", timeOrNull(lastLeakAt)},
  };
}

}  // namespace stenor
