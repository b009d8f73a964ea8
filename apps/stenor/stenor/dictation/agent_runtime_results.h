#pragma once
// The result values of the capture operations ({"status", "message",
// "recordId"} plus the members an operation names) and the checks the
// dictation and meeting starts share. For the files of AgentRuntimeState only.

#include <exception>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/text_trimming.h"
#include "stenor/dictation/runtime_capture.h"

namespace stenor::runtime_results {

using foundation::JSONObject;
using foundation::JSONValue;

inline JSONValue text(const std::optional<std::string>& value) { return value ? JSONValue(*value) : JSONValue(); }

// `status` is "prepared", "saved" or "blocked"; a record id of none is null.
inline JSONObject result(const std::string& status, const std::string& message,
                         const std::optional<std::string>& recordId, JSONObject members = {}) {
  members["status"] = status;
  members["message"] = message;
  members["recordId"] = text(recordId);
  return members;
}

// The "message" of a result value; "" when it has none.
inline std::string messageOf(const JSONValue& result) {
  const JSONValue* message = result.member("message");
  return message && message->asString() ? *message->asString() : std::string();
}

// A speech command a capture can run: present, not blank, and not the
// placeholder "system" (a capitalised "System" is a command like any other).
inline bool isCommandUsable(const std::optional<std::string>& commandTemplate) {
  if (!commandTemplate) return false;
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(*commandTemplate);
  return !trimmed.empty() && trimmed != "system";
}

// The microphone did not start in time: its call is left to the capture.
inline bool isStartupStall(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CaptureStartupStalled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace stenor::runtime_results
