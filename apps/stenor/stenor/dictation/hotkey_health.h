#pragma once
// The record of each agent run in "hotkey-health.json": when the run armed
// the hot key, its heartbeat, how it ended, and what its tap and leak
// counters saw. The next run reads it to tell how long the shortcut was not
// held and why.
//
// HotkeyHealthMonitor is confined to the main thread (one process-wide
// instance, shared(); tests make their own). The SIGTERM record works on
// the file only and runs on the signal hub's thread. File errors are
// swallowed everywhere: a failed write leaves the old file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/time_stamp.h"
#include "stenor/dictation/dictation_hotkey_health.h"

namespace stenor {

namespace fs = std::filesystem;

inline constexpr const char* kHotkeyHealthFileName = "hotkey-health.json";

struct HotkeyHealthRecord {
  std::int64_t version = 1;
  std::int32_t pid = 0;
  foundation::SystemTime startedAt;
  foundation::SystemTime aliveAt;
  std::optional<std::string> exitReason;
  std::int64_t tapDisabledByTimeout = 0;
  std::int64_t tapDisabledByUserInput = 0;
  std::int64_t leaks = 0;
  std::optional<foundation::SystemTime> lastLeakAt;
  std::optional<double> lastGapSeconds;
  std::optional<std::string> lastGapReason;
  std::int64_t coveredPresses = 0;

  friend bool operator==(const HotkeyHealthRecord&, const HotkeyHealthRecord&) = default;

  // Dates as ISO 8601 without fractions; absent optionals are left out.
  foundation::JSONValue toJSON() const;
  // Throws DecodingError (or nothing when every required key is there).
  static HotkeyHealthRecord fromJSON(const foundation::JSONValue& value);
};

// The record of `statusDir`, or none when it cannot be read or decoded.
std::optional<HotkeyHealthRecord> readHotkeyHealthRecord(const fs::path& statusDir);
// Writes pretty-printed with sorted keys, atomically, creating the folder.
// Throws PlatformError.
void writeHotkeyHealthRecord(const HotkeyHealthRecord& record, const fs::path& statusDir);

// A stretch of time in which no agent held the shortcut.
struct HotkeyGap {
  double seconds = 0;         // never negative
  std::string reason;
  bool afterRestart = false;  // the machine booted after the last heartbeat

  friend bool operator==(const HotkeyGap&, const HotkeyGap&) = default;

  // The user text of the gap.
  std::string message() const;
};

// The gap between the previous run's record and this run's arming, or none
// without a previous record.
std::optional<HotkeyGap> hotkeyGap(const std::optional<HotkeyHealthRecord>& previous,
                                   foundation::SystemTime armedAt,
                                   const std::optional<foundation::SystemTime>& bootedAt);

class HotkeyHealthMonitor {
 public:
  static constexpr std::chrono::seconds kBeatInterval{10};

  HotkeyHealthMonitor() = default;
  HotkeyHealthMonitor(const HotkeyHealthMonitor&) = delete;
  HotkeyHealthMonitor& operator=(const HotkeyHealthMonitor&) = delete;

  // The process's monitor (process-wide; main thread only).
  static HotkeyHealthMonitor& shared();

  // Starts this run's record, armed at `now`; returns the gap since the
  // previous run, if there was one.
  std::optional<HotkeyGap> start(const std::optional<fs::path>& statusDir, foundation::SystemTime now,
                                 const std::optional<foundation::SystemTime>& bootedAt);
  // Copies the controller's counters into the record; writes at most once
  // every kBeatInterval.
  void beat(const std::optional<DictationHotkeyHealth>& health, foundation::SystemTime now);
  // Records why the run ends and writes at once.
  void recordExit(const std::string& reason, foundation::SystemTime now);
  // Stamps the heartbeat and writes the record (nothing without one).
  void write(foundation::SystemTime now);
  // Adds presses the desktop application caught while no agent answered.
  void addCoveredPresses(std::int64_t presses);

  // null without a record; else {"startedAt", "lastGapSeconds",
  // "lastGapReason", "coveredPresses"}, absent values as null.
  foundation::JSONValue json() const;

  const std::optional<fs::path>& statusDir() const { return statusDir_; }
  const std::optional<HotkeyHealthRecord>& record() const { return record_; }

 private:
  std::optional<fs::path> statusDir_;
  std::optional<HotkeyHealthRecord> record_;
  std::optional<foundation::SystemTime> lastWrite_;  // none: the distant past
};

// The machine's boot time from the "btime" line of `procStat`, or none.
std::optional<foundation::SystemTime> systemBootTime(const fs::path& procStat = "/proc/stat");

// The exit reason of a run ended by `signal`: SIGTERM (the system or the
// service manager), SIGINT (Ctrl+C in the agent's terminal) or SIGHUP (that
// terminal closed); none for any other signal.
std::optional<std::string> terminationExitReason(int signal);

// Marks the record of `statusDir` as ended by `signal` at `now`, an orderly
// stop. Reads and rewrites the file; any failure skips the update, and so
// does a signal without an exit reason.
void recordTerminationInHotkeyHealth(const std::optional<fs::path>& statusDir, int signal, foundation::SystemTime now);

// Subscribes recordTerminationInHotkeyHealth to SIGTERM, SIGINT and SIGHUP
// on the signal hub, which then ends the process with the default action.
// Returns the subscription ids; the subscriptions last as long as the process.
std::vector<int> recordTerminationForHotkeyHealth(const std::optional<fs::path>& statusDir);

// The hub order of the termination record: after the child reaper's kill-all.
inline constexpr int kHotkeyHealthSignalOrder = 50;

}  // namespace stenor
