/*
 * Turns the command reports into JSON objects, with one toJSON overload per report type. A report
 * that contains another calls that one's overload, so an uninstall nests the login-item object
 * and, when there is one, the remove-data object. Plain fields are written even when false or
 * empty, while an absent optional of a report leaves its key out. The functions only read their
 * argument and share no state.
 */
#include "stenor/shell/reports.h"

#include "stenor/foundation/json_value.h"

namespace stenor {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// Keeps order and duplicates; an empty list gives an empty array.
JSONValue texts(const std::vector<std::string>& values) {
  JSONArray out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

JSONValue toJSON(const LegacyLaunchAgentResult& result) {
  return JSONObject{{"path", result.path},
                    {"found", result.found},
                    {"bootedOut", result.bootedOut},
                    {"removed", result.removed}};
}

JSONValue toJSON(const LoginItemReport& report) {
  JSONObject out{{"ok", report.ok},
                 {"action", report.action},
                 {"status", report.status},
                 {"message", report.message},
                 {"bundlePath", report.bundlePath}};
  // Tests the optional, not its contents: a result with found false is still written.
  if (report.legacyLaunchAgent) out.emplace("legacyLaunchAgent", toJSON(*report.legacyLaunchAgent));
  // Within a route the keys stay fixed: an absent path is written as null, not left out.
  if (report.route)
    out.emplace("route", JSONObject{{"kind", report.route->kind},
                                    {"file", report.route->file},
                                    {"environmentFile", orNull(report.route->environmentFile)},
                                    {"startScript", orNull(report.route->startScript)}});
  // settingsWritten decides for both keys: present but empty, it still writes both; absent,
  // settingsRemoved is left out whatever it holds.
  if (report.settingsWritten) {
    out.emplace("settingsWritten", texts(*report.settingsWritten));
    out.emplace("settingsRemoved", texts(report.settingsRemoved));
  }
  if (report.warning) out.emplace("warning", *report.warning);
  if (report.runningAgent)
    out.emplace("runningAgent", JSONObject{{"pid", static_cast<std::int64_t>(report.runningAgent->pid)},
                                           {"message", report.runningAgent->message}});
  return out;
}

JSONValue toJSON(const RemoveDataReport& report) {
  JSONArray stopped;
  for (std::int32_t pid : report.stoppedAgents)
    stopped.emplace_back(static_cast<std::int64_t>(pid));
  JSONArray locations;
  for (const auto& location : report.locations)
    locations.emplace_back(JSONObject{
        {"path", location.path}, {"existed", location.existed}, {"removed", location.removed}});
  return JSONObject{{"ok", report.ok},
                    {"dryRun", report.dryRun},
                    {"stoppedAgents", std::move(stopped)},
                    {"locations", std::move(locations)},
                    {"failures", texts(report.failures)}};
}

JSONValue toJSON(const UninstallReport& report) {
  JSONObject out{{"ok", report.ok},
                 {"dryRun", report.dryRun},
                 {"loginItem", toJSON(report.loginItem)},
                 {"permissionsReset", texts(report.permissionsReset)},
                 {"failures", texts(report.failures)}};
  // A present report with nothing in it still gives an object, with empty arrays.
  if (report.data) out.emplace("data", toJSON(*report.data));
  if (report.trashedApp) out.emplace("trashedApp", *report.trashedApp);
  return out;
}

}  // namespace stenor
