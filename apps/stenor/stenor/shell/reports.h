#pragma once
// The reports that the login-item, uninstall and update-status commands hand
// back to the top level, which reads only `ok` and prints each with
// printJSON. Plain values, safe to share.

#include "foundation/json.h"

namespace stenor {

struct LoginItemReport {
  bool ok = false;
};

struct UninstallReport {
  bool ok = false;
};

struct UpdateConfiguration {};

foundation::JSONValue toJSON(const LoginItemReport& report);
foundation::JSONValue toJSON(const UninstallReport& report);
foundation::JSONValue toJSON(const UpdateConfiguration& configuration);

}  // namespace stenor
