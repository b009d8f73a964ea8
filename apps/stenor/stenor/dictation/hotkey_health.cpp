/*
 * Keeps a small record on disk of how long the dictation shortcut was held, so the next run can
 * tell how long it wasn't and why. start() reads the previous run's record, derives the gap from
 * its last sign of life and replaces it with a new one. beat() then copies in the controller's
 * counters and renews aliveAt at intervals, and an exit reason is added by recordExit() or by the
 * signal handlers, which work on the file itself. beat(), recordExit() and addCoveredPresses() do
 * nothing before start().
 */
#include "stenor/dictation/hotkey_health.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <sstream>

#include "dispatch/signal_hub.h"
#include "foundation/file_io.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

using foundation::SystemTime;

foundation::JSONValue dateValue(SystemTime time) { return foundation::iso8601(time); }

SystemTime requireDate(const JSONObject& o, std::string_view key) {
  const auto parsed = foundation::parseISO8601(decoding::requireString(o, key));
  if (!parsed) throw DecodingError(std::string(key), "it isn't an ISO 8601 date");
  return *parsed;
}

// A missing date gives nullopt, but one that is present and unreadable throws, so damage isn't
// mistaken for absence.
std::optional<SystemTime> optionalDate(const JSONObject& o, std::string_view key) {
  const auto text = decoding::optionalString(o, key);
  if (!text) return std::nullopt;
  const auto parsed = foundation::parseISO8601(*text);
  if (!parsed) throw DecodingError(std::string(key), "it isn't an ISO 8601 date");
  return parsed;
}

double secondsBetween(SystemTime later, SystemTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// One decimal below ten seconds, whole seconds from there on: 3.24 gives "3.2" and 12.5 gives
// "13". to_chars ignores the locale, so the decimal sign is always a point.
std::string gapNumber(double seconds) {
  char buffer[64];
  if (seconds < 10) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
  }
  return std::to_string(static_cast<long long>(std::round(seconds)));
}

}  // namespace

foundation::JSONValue HotkeyHealthRecord::toJSON() const {
  JSONObject o{
      {"version", version},
      {"pid", static_cast<std::int64_t>(pid)},
      {"startedAt", dateValue(startedAt)},
      {"aliveAt", dateValue(aliveAt)},
      {"tapDisabledByTimeout", tapDisabledByTimeout},
      {"tapDisabledByUserInput", tapDisabledByUserInput},
      {"leaks", leaks},
      {"coveredPresses", coveredPresses},
  };
  encoding::setOptional(o, "exitReason", exitReason);
  // The key is left out when there was no leak; optionalDate() reads that back as nullopt.
  if (lastLeakAt) o["lastLeakAt"] = dateValue(*lastLeakAt);
  encoding::setOptional(o, "lastGapSeconds", lastGapSeconds);
  encoding::setOptional(o, "lastGapReason", lastGapReason);
  return o;
}

HotkeyHealthRecord HotkeyHealthRecord::fromJSON(const foundation::JSONValue& value) {
  const auto& o = decoding::object(value, "hotkey health");
  const std::int64_t pid = decoding::requireInt(o, "pid");
  // Checked before the cast, which would otherwise turn 4294967297 into pid 1.
  if (pid < INT32_MIN || pid > INT32_MAX) throw DecodingError("pid", "it doesn't fit a 32-bit integer");
  HotkeyHealthRecord record;
  record.version = decoding::requireInt(o, "version");
  record.pid = static_cast<std::int32_t>(pid);
  record.startedAt = requireDate(o, "startedAt");
  record.aliveAt = requireDate(o, "aliveAt");
  record.exitReason = decoding::optionalString(o, "exitReason");
  record.tapDisabledByTimeout = decoding::requireInt(o, "tapDisabledByTimeout");
  record.tapDisabledByUserInput = decoding::requireInt(o, "tapDisabledByUserInput");
  record.leaks = decoding::requireInt(o, "leaks");
  record.lastLeakAt = optionalDate(o, "lastLeakAt");
  record.lastGapSeconds = decoding::optionalDouble(o, "lastGapSeconds");
  record.lastGapReason = decoding::optionalString(o, "lastGapReason");
  record.coveredPresses = decoding::requireInt(o, "coveredPresses");
  return record;
}

// Returns nullopt both for a file without usable text and for text that raises foundation::Error
// while it is parsed or decoded, so a damaged record counts as no previous run.
std::optional<HotkeyHealthRecord> readHotkeyHealthRecord(const fs::path& statusDir) {
  const auto text = NativeStateFile::readText(statusDir / kHotkeyHealthFileName, "The dictation shortcut's health record",
                                              std::chrono::system_clock::now());
  if (!text) return std::nullopt;
  try {
    return HotkeyHealthRecord::fromJSON(foundation::parseJSON(*text));
  } catch (const foundation::Error&) {
    return std::nullopt;
  }
}

void writeHotkeyHealthRecord(const HotkeyHealthRecord& record, const fs::path& statusDir) {
  foundation::createDirectories(statusDir);
  const std::string text = foundation::writeJSON(record.toJSON(), {.pretty = true});
  // Replaced as a whole, so a reader doesn't meet a half-written record.
  foundation::writeFileAtomically(statusDir / kHotkeyHealthFileName, text);
}

std::string HotkeyGap::message() const {
  if (afterRestart) return "Dictation hotkey held again after the system restarted (" + reason + ").";
  return "Dictation hotkey was not held for " + gapNumber(seconds) + " s: " + reason +
         ". Its keys reached the focused app meanwhile.";
}

// Without a restart the gap runs from the last sign of life: alive at 10:00:00 and armed at
// 10:00:45 gives 45 s. If the system booted at 10:00:30 in between, it counts from the boot and
// gives 15 s, since no application was there to receive the keys before that. An unknown boot time
// is treated as no restart.
std::optional<HotkeyGap> hotkeyGap(const std::optional<HotkeyHealthRecord>& previous, SystemTime armedAt,
                                   const std::optional<SystemTime>& bootedAt) {
  if (!previous) return std::nullopt;
  HotkeyGap gap;
  if (bootedAt && previous->aliveAt < *bootedAt) {
    gap.afterRestart = true;
    gap.seconds = secondsBetween(armedAt, *bootedAt);
    gap.reason = previous->exitReason.value_or("the previous agent stopped with the system");
  } else {
    gap.seconds = secondsBetween(armedAt, previous->aliveAt);
    gap.reason = previous->exitReason.value_or("the previous agent stopped unexpectedly (crash or force quit)");
  }
  // The wall clock may have been set back between the two times.
  if (gap.seconds < 0) gap.seconds = 0;
  return gap;
}

HotkeyHealthMonitor& HotkeyHealthMonitor::shared() {
  static HotkeyHealthMonitor monitor;
  return monitor;
}

std::optional<HotkeyGap> HotkeyHealthMonitor::start(const std::optional<fs::path>& statusDir, SystemTime now,
                                                    const std::optional<SystemTime>& bootedAt) {
  statusDir_ = statusDir;
  // Must come before write() below, which replaces the previous run's file.
  const auto previous = statusDir ? readHotkeyHealthRecord(*statusDir) : std::nullopt;
  const auto gap = hotkeyGap(previous, now, bootedAt);
  HotkeyHealthRecord record;
  record.pid = static_cast<std::int32_t>(::getpid());
  record.startedAt = now;
  record.aliveAt = now;
  if (gap) {
    record.lastGapSeconds = gap->seconds;
    record.lastGapReason = gap->reason;
  }
  // A fresh record, so the previous run's exit reason survives only as lastGapReason.
  record_ = record;
  write(now);
  return gap;
}

// Counters are updated in memory on each call that brings a health report, but the file is written
// at most once per kBeatInterval. After a crash, aliveAt can therefore lag by about that long and
// the reported gap comes out longer by the same amount.
void HotkeyHealthMonitor::beat(const std::optional<DictationHotkeyHealth>& health, SystemTime now) {
  if (!record_) return;
  if (health) {
    record_->tapDisabledByTimeout = health->tap.disabledByTimeout;
    record_->tapDisabledByUserInput = health->tap.disabledByUserInput;
    record_->leaks = health->leaks;
    record_->lastLeakAt = health->lastLeakAt;
  }
  if (!lastWrite_ || now - *lastWrite_ >= kBeatInterval) write(now);
}

// Writes at once, without waiting for the interval, as no further beat may come.
void HotkeyHealthMonitor::recordExit(const std::string& reason, SystemTime now) {
  if (!record_) return;
  record_->exitReason = reason;
  write(now);
}

void HotkeyHealthMonitor::write(SystemTime now) {
  if (!record_) return;
  record_->aliveAt = now;
  if (statusDir_) {
    try {
      writeHotkeyHealthRecord(*record_, *statusDir_);
    } catch (const foundation::Error&) {
      // The old file stays; the next beat tries again.
    }
  }
  // Set after a failed write too, so a full or read-only disk is tried once per interval and not
  // on every beat.
  lastWrite_ = now;
}

// In memory only; the total reaches the file with the next write.
void HotkeyHealthMonitor::addCoveredPresses(std::int64_t presses) {
  if (record_) record_->coveredPresses += presses;
}

// Unlike the file's form, both gap keys are present even when there was no gap. Before start() the
// whole value is null.
foundation::JSONValue HotkeyHealthMonitor::json() const {
  if (!record_) return nullptr;
  return JSONObject{
      {"startedAt", dateValue(record_->startedAt)},
      {"lastGapSeconds", record_->lastGapSeconds ? JSONValue(*record_->lastGapSeconds) : JSONValue()},
      {"lastGapReason", record_->lastGapReason ? JSONValue(*record_->lastGapReason) : JSONValue()},
      {"coveredPresses", record_->coveredPresses},
  };
}

// Linux gives the boot time in the "btime" line as seconds since 1970, so "btime 1700000000"
// becomes that moment. An unreadable file, a missing line or a malformed number gives nullopt.
std::optional<SystemTime> systemBootTime(const fs::path& procStat) {
  std::string text;
  try {
    text = foundation::readFile(procStat);
  } catch (const foundation::Error&) {
    return std::nullopt;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("btime ")) continue;
    long long seconds = 0;
    const char* first = line.data() + 6;
    const auto result = std::from_chars(first, line.data() + line.size(), seconds);
    if (result.ec != std::errc() || result.ptr == first) return std::nullopt;
    return SystemTime(std::chrono::seconds(seconds));
  }
  return std::nullopt;
}

// Signals outside these three have no reason. SIGKILL can't be caught at all, so such an end shows
// up in the next run as an unexpected stop.
std::optional<std::string> terminationExitReason(int signal) {
  switch (signal) {
    case SIGTERM:
      return "terminated by the system (logout, update, or systemctl)";
    case SIGINT:
      return "stopped from its terminal (Ctrl+C)";
    case SIGHUP:
      return "its terminal closed";
    default:
      return std::nullopt;
  }
}

void recordTerminationInHotkeyHealth(const std::optional<fs::path>& statusDir, int signal, SystemTime now) {
  const auto reason = terminationExitReason(signal);
  if (!statusDir || !reason) return;
  // Starts from the file, not from the monitor's record, so counters keep the values of the last
  // write; just the reason and aliveAt change. With no readable record nothing is written.
  auto record = readHotkeyHealthRecord(*statusDir);
  if (!record) return;
  record->exitReason = *reason;
  record->aliveAt = now;
  try {
    writeHotkeyHealthRecord(*record, *statusDir);
  } catch (const foundation::Error&) {
    // The process is ending; the next run reports an unexplained gap.
  }
}

// Each handler keeps its own copy of the directory, so the caller's may go away. The returned ids
// are the subscriptions, in the order SIGTERM, SIGINT, SIGHUP.
std::vector<int> recordTerminationForHotkeyHealth(const std::optional<fs::path>& statusDir) {
  std::vector<int> ids;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    ids.push_back(dispatch::SignalHub::shared().subscribe(signal, kHotkeyHealthSignalOrder, [statusDir](int received) {
      recordTerminationInHotkeyHealth(statusDir, received, std::chrono::system_clock::now());
    }));
  return ids;
}

}  // namespace stenor
