/*
 * Settles a stale paste permission in a fixed order of checks: already granted, running as the
 * installed app, tool exit status 0, granted now. The first check that decides ends the run, so
 * the tool is not started for a process that can already paste. The system version joins these
 * steps to the tool runner and the insertion check.
 */
#include "stenor/dictation/accessibility_permission_reset.h"

#include "foundation/tool_table.h"
#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/dictation/system_insertion_environment.h"
#include "stenor/foundation/tool_runner.h"

namespace stenor {

foundation::JSONValue AccessibilityPermissionReset::Outcome::json() const {
  return foundation::JSONObject{{"status", status},
                                {"message", message},
                                {"recordId", "accessibility-permission"},
                                {"accessibilityTrusted", accessibilityTrusted}};
}

AccessibilityPermissionReset::Outcome AccessibilityPermissionReset::perform() const {
  if (trusted(false)) return {"saved", "Vantle can already paste.", true};
  if (!installedApp()) return {"blocked", "Only the installed Vantle app can reset its permission.", false};
  // tccutil resets the Accessibility entry of every application when no bundle identifier follows,
  // so the third argument must stay.
  if (run(foundation::toolPath("tccutil").string(), {"reset", "Accessibility", kDesktopBundleIdentifier}) != 0) {
    return {"blocked", "The system didn’t reset it. In Settings, select Vantle, click −, then add it again.", false};
  }
  if (trusted(true)) return {"saved", "Vantle can paste.", true};
  // The reset itself worked, but the second reading still finds no grant.
  return {"prepared", "Turn on Vantle in the list again.", false};
}

AccessibilityPermissionReset systemAccessibilityPermissionReset(
    std::function<std::optional<std::filesystem::path>()> installedApp) {
  return {.run = [](const std::string& tool,
                    const std::vector<std::string>& arguments) { return runTool(tool, arguments).status; },
          .installedApp = std::move(installedApp),
          .trusted = [](bool) { return insertionIsTrusted(); }};
}

}  // namespace stenor
