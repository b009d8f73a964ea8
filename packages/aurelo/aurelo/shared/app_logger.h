#pragma once
// AppLogger: how every component of the speech engine writes diagnostics.
// Each message goes to the system log (oslog, the journal on Linux) under a
// subsystem and the component's category; warnings, errors and faults are
// also copied to standard error as one line,
// "[HH:mm:ss.SSS] [LEVEL] [Aurelo.<category>] <message>\n", written in one
// write on the calling thread before the call returns, so concurrent lines
// never mix.
//
// Immutable value; safe to copy and share between threads. No call ever
// fails towards its caller.

#include <optional>
#include <string>

#include "log/logger.h"

namespace aurelo {

class AppLogger {
 public:
  enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // A level from its raw value; absent outside 0...5.
  static std::optional<Level> levelFromRaw(int raw);
  // The level word of the standard-error line ("WARN" for warning).
  static const char* levelWord(Level level);
  // The system-log type of a level: a warning is stored as an error.
  static oslog::LogType logType(Level level);

  // The process-wide subsystem given to loggers made with a category only;
  // read when a logger is made. Initially "com.sonhaus".
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return osLogger_.subsystem(); }
  const std::string& category() const { return osLogger_.category(); }

  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void notice(const std::string& message) const { log(Level::notice, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }
  void fault(const std::string& message) const { log(Level::fault, message); }

  // Writes `message` at `level`: to the system log when its type is enabled
  // there, and for warning and above to standard error whatever the system
  // log does. If standard error cannot be written, says so on standard output.
  void log(Level level, const std::string& message) const;

  // The standard-error line for `message` at the current local time.
  static std::string consoleLine(Level level, const std::string& category, const std::string& message);

 private:
  void logToConsoleSynchronously(Level level, const std::string& message) const;

  oslog::Logger osLogger_;
};

}  // namespace aurelo
