#pragma once
// AppLogger: how every component of the speech engine writes diagnostics.
// Each message goes to the system log under a subsystem and the component's
// category; warnings, errors and faults are also copied to standard error as
// one line, "[HH:mm:ss.SSS] [LEVEL] [Aurelo.<category>] <message>\n", written
// in one write before the call returns.
//
// Immutable value; safe to copy and share between threads. No call ever
// fails towards its caller.

#include <optional>
#include <string>

namespace aurelo {

class AppLogger {
 public:
  enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // A level from its raw value; absent outside 0...5.
  static std::optional<Level> levelFromRaw(int raw);
  // The level word of the standard-error line ("WARN" for warning).
  static const char* levelWord(Level level);

  // The process-wide subsystem given to loggers made with a category only;
  // read when a logger is made. Initially "com.sonhaus".
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void notice(const std::string& message) const { log(Level::notice, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }
  void fault(const std::string& message) const { log(Level::fault, message); }

  // The standard-error line for `message` at the current local time.
  static std::string consoleLine(Level level, const std::string& category, const std::string& message);

 private:
  void log(Level level, const std::string& message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace aurelo
