#pragma once
// What the hot-key controller reports about itself: the event tap's
// switch-off counters and the controller's health snapshot. Plain values,
// safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace stenor {

// Why the system switched the event tap off.
enum class DictationHotkeyTapDisable { timeout, userInput };

// "timeout" or "user input".
std::string_view rawValue(DictationHotkeyTapDisable reason);

// Switch-offs of the tap since it was created.
struct DictationHotkeyTapCounters {
  std::int64_t disabledByTimeout = 0;
  std::int64_t disabledByUserInput = 0;

  friend bool operator==(const DictationHotkeyTapCounters&, const DictationHotkeyTapCounters&) = default;
};

struct DictationHotkeyHealth {
  bool tapActive = false;         // the tap exists and is enabled
  bool carbonRegistered = false;  // the system-wide registration holds
  bool suspended = false;         // a client paused the shortcut
  DictationHotkeyTapCounters tap;
  std::optional<foundation::SystemTime> lastTapDisabledAt;
  std::int64_t leaks = 0;
  std::optional<foundation::SystemTime> lastLeakAt;

  friend bool operator==(const DictationHotkeyHealth&, const DictationHotkeyHealth&) = default;

  // {"tap": "active"/"inactive", "carbon": "registered"/"unregistered",
  // "suspended", the two counters, "leaks", and the two times as ISO 8601
  // strings or null}.
  foundation::JSONValue json() const;
};

}  // namespace stenor
