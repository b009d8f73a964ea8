/*
 * Sends each message to two independent sinks: the system log, if it accepts the level's type, and
 * standard error from warning upwards. The default subsystem is shared by the whole process behind
 * a mutex and is copied into a logger when it is made, so changing it later leaves existing
 * loggers as they are.
 */
#include "aurelo/shared/app_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace aurelo {
namespace {

// A function-local static is built on first use, so loggers created during static initialisation
// can rely on it.
std::mutex& subsystemMutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold subsystemMutex while they use the returned reference.
std::string& subsystemValue() {
  static std::string value = "com.sonhaus";
  return value;
}

std::string timeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Milliseconds and seconds come from the same clock reading, so they cannot disagree across a
  // second boundary.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buffer;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
  // The range is checked before the cast, so 6 or -1 never becomes a Level.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

const char* AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "";
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  // Returns a copy made under the lock; a reference would outlive it.
  return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemValue() = std::move(subsystem);
}

oslog::LogType AppLogger::logType(Level level) {
  switch (level) {
    case Level::debug: return oslog::LogType::debug;
    case Level::info: return oslog::LogType::info;
    case Level::notice: return oslog::LogType::defaultType;
    case Level::warning: return oslog::LogType::error;
    case Level::error: return oslog::LogType::error;
    case Level::fault: return oslog::LogType::fault;
  }
  return oslog::LogType::defaultType;
}

AppLogger::AppLogger(std::string category) : osLogger_(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
  return "[" + timeOfDay() + "] [" + levelWord(level) + "] [Aurelo." + category + "] " + message + "\n";
}

void AppLogger::log(Level level, const std::string& message) const {
  const oslog::LogType type = logType(level);
  if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
  // Relies on the enum's ascending order, and does not depend on isEnabled.
  if (level >= Level::warning) logToConsoleSynchronously(level, message);
}

void AppLogger::logToConsoleSynchronously(Level level, const std::string& message) const {
  const std::string line = consoleLine(level, category(), message);
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // errno is read before the second write, which could overwrite it.
    const std::string failure = std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, failure.data(), failure.size());
  }
}

}  // namespace aurelo
