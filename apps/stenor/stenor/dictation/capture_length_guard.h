#pragma once
// CaptureLengthGuard stops a recording that reaches its length limit, after
// one warning shortly before: 30 seconds before a limit of a minute or more,
// at half of a shorter one. A dictation's limit is the preference read when
// its recording starts (a changed preference applies from the next one); a
// meeting's is four hours.
//
//   CaptureLengthGuard guard(statusDir, [&](const std::string& word) { handleCommand(word); });
//   guard.check(*runtime, clock.wallNow());   // on every pass of the main loop
//
// The stop is the command word "__stop", sent once per recording. Main
// thread only; time comes in through check(), so tests pass their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/time_stamp.h"
#include "stenor/dictation/agent_runtime_state.h"

namespace stenor {

class CaptureLengthGuard {
 public:
  static constexpr std::int64_t kMeetingLimitSeconds = 14400;

  CaptureLengthGuard(std::optional<std::filesystem::path> statusDir, std::function<void(const std::string&)> perform);

  // Watches the runtime's recording: sets and clears its captureWarning,
  // writes the status stages "capture-limit-warning" and
  // "capture-limit-reached", and asks for the stop.
  void check(AgentRuntimeState& runtime, foundation::SystemTime now);

  // The limit's name: "5-minute", "1-hour", "4-hour".
  static std::string describe(std::int64_t seconds);

  // The recording the guard counts for, and its limit.
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  std::int64_t limit() const { return limit_; }

 private:
  void setWarning(AgentRuntimeState& runtime, std::optional<std::string> warning);
  void emit(const AgentRuntimeState& runtime, const std::string& stage, const std::string& message);

  std::optional<std::filesystem::path> statusDir_;
  std::function<void(const std::string&)> perform_;
  std::optional<std::string> sessionId_;
  std::int64_t limit_ = 0;
  bool warned_ = false;
  bool stopped_ = false;
};

}  // namespace stenor
