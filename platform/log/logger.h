#pragma once
// Logger: a handle on the system log for one subsystem and category, in
// place of the platform's unified-log handle. Each call goes to the
// process-wide sink current at that moment (log_sink.h).
//
// Immutable value; safe to copy and use from any thread. Never fails towards
// its caller.
//
// Signposts of the unified log have no counterpart here: the journal has no
// intervals, so nothing marks them.

#include <string>
#include <string_view>

#include "log/log_sink.h"

namespace oslog {

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Whether the current sink keeps entries of `type`.
  bool isEnabled(LogType type) const { return currentSink()->isEnabled(type); }
  // Writes one entry with `message` as its whole text.
  void log(LogType type, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace oslog
