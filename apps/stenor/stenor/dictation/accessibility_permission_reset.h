#pragma once
// AccessibilityPermissionReset: the repair of a stale permission to paste.
// It resets the desktop application's entry in the system's privacy
// database with the "tccutil" tool, then asks again, which shows the prompt.
// Its three operations are injected so that the repair runs without the real
// permission database.
//
//   auto reset = systemAccessibilityPermissionReset(installedVantleApp);
//   JSONValue answer = reset.perform().json();   // the contract method's result
//
// A plain value; perform() runs the tool to its end on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace stenor {

struct AccessibilityPermissionReset {
  struct Outcome {
    std::string status;  // "saved", "prepared" or "blocked"
    std::string message;
    bool accessibilityTrusted = false;

    // {"status", "message", "recordId": "accessibility-permission", "accessibilityTrusted"}
    foundation::JSONValue json() const;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // Runs a tool by path with arguments; its exit status.
  std::function<std::int32_t(const std::string& tool, const std::vector<std::string>& arguments)> run;
  // The installed desktop application the agent runs from, if it does.
  std::function<std::optional<std::filesystem::path>()> installedApp;
  // Whether this process may paste; `prompt` asks the user when it may not.
  std::function<bool(bool prompt)> trusted;

  // Never fails.
  Outcome perform() const;
};

// Over the tool table's "tccutil" and the display's paste permission (X11
// has no prompt: asking again reads the permission again). `installedApp`
// is the shell's installedVantleApp, which this layer cannot reach itself.
AccessibilityPermissionReset systemAccessibilityPermissionReset(
    std::function<std::optional<std::filesystem::path>()> installedApp);

}  // namespace stenor
