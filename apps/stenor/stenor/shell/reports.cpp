#include "stenor/shell/reports.h"

namespace stenor {

foundation::JSONValue toJSON(const LoginItemReport& report) {
  return foundation::JSONObject{{"ok", report.ok}};
}

foundation::JSONValue toJSON(const UninstallReport& report) {
  return foundation::JSONObject{{"ok", report.ok}};
}

foundation::JSONValue toJSON(const UpdateConfiguration&) { return foundation::JSONObject{}; }

}  // namespace stenor
