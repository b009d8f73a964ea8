#pragma once
// The system log of the platform, in place of the unified log: a process-wide
// sink that every Logger writes through.
//
// The sink is chosen once, on first use: the systemd journal when its socket
// exists, else a sink that drops everything. Tests install a CaptureSink with
// ScopedSink and read back what was written. The sink holder is process-wide
// and thread-safe; a sink is shared, so a replaced sink stays alive until the
// last write through it has returned.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace oslog {

// The entry types of the system log, in order of severity.
enum class LogType { debug, info, defaultType, error, fault };

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogType type = LogType::defaultType;
  std::string message;
};

// Where log entries go. Implementations must accept calls from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool isEnabled(LogType type) const = 0;
  virtual void write(const LogEntry& entry) = 0;
};

// Drops every entry; no type is enabled.
class NullSink : public LogSink {
 public:
  bool isEnabled(LogType) const override { return false; }
  void write(const LogEntry&) override {}
};

// Sends each entry to the systemd journal (sd_journal_sendv) with MESSAGE,
// PRIORITY and the fields VANTLE_SUBSYSTEM and VANTLE_CATEGORY. A failed
// send is dropped: logging never fails towards its caller.
class JournalSink : public LogSink {
 public:
  bool isEnabled(LogType) const override { return true; }
  void write(const LogEntry& entry) override;
};

// The journal priority of each type (syslog numbering: 7 debug ... 2 critical).
int journalPriority(LogType type);

// Keeps every entry in memory, for tests. Only the given types are enabled
// (all by default). Thread-safe.
class CaptureSink : public LogSink {
 public:
  CaptureSink();
  explicit CaptureSink(std::set<LogType> enabled);

  bool isEnabled(LogType type) const override;
  void write(const LogEntry& entry) override;
  std::vector<LogEntry> entries() const;

 private:
  const std::set<LogType> enabled_;
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_ GUARDED_BY(mu_);
};

inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// The journal sink when `journalSocket` exists, else the null sink.
std::shared_ptr<LogSink> makeSystemSink(const std::filesystem::path& journalSocket = kJournalSocketPath);

// The process-wide sink; made with makeSystemSink() on first use.
std::shared_ptr<LogSink> currentSink();
// Installs `sink` and returns the one it replaces (empty when none was chosen
// yet). An empty `sink` puts back the default: chosen again on next use.
std::shared_ptr<LogSink> replaceSink(std::shared_ptr<LogSink> sink);

// Installs a sink for its lifetime and then puts the previous one back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<LogSink> sink) : previous_(replaceSink(std::move(sink))) {}
  ~ScopedSink() { replaceSink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<LogSink> previous_;
};

}  // namespace oslog
