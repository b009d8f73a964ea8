#pragma once
// SystemInfo: a one-line description of the host and the process's resident
// memory, read from /proc and /sys through host::HostReader; and
// SystemInfoReporter, which writes the host line to the log once per process
// (the model store does so before it loads models).
//
// SystemInfo holds no state and may be called on any thread; the reporter
// serialises its calls, so two components logging at the same moment write
// the line once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "dispatch/thread_annotations.h"
#include "system/host_reader.h"

namespace aurelo {

class SystemInfo {
 public:
  SystemInfo() = delete;

  // This build runs on neither kind of Mac.
  static constexpr bool isAppleSilicon = false;
  static constexpr bool isIntelMac = false;

  // The processor architecture this build targets ("x86_64", "arm64").
  static const char* architecture();

  // "Linux <version>, arch=<arch>, chip=<name>, cores=<active>/<all>,
  // mem=<size>, rosetta=false". The chip is the CPU's model name, else the
  // machine's model, else "UnknownChip".
  static std::string summary(const host::HostReader& reader = host::HostReader{});

  // Resident and peak resident size of this process in bytes; absent when
  // they cannot be read.
  static std::optional<std::uint64_t> currentResidentMemoryBytes(const host::HostReader& reader = host::HostReader{});
  static std::optional<std::uint64_t> peakResidentMemoryBytes(const host::HostReader& reader = host::HostReader{});

  // Writes "Host environment: " + summary() at info level through `logger`,
  // the first time any component asks in this process (SystemInfoReporter).
  static void logOnce(const AppLogger& logger);
};

class SystemInfoReporter {
 public:
  SystemInfoReporter() = default;
  SystemInfoReporter(const SystemInfoReporter&) = delete;
  SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

  // The one process-wide reporter, made on first use.
  static SystemInfoReporter& shared();

  // Writes the host line of `reader` through `logger` unless this reporter
  // already has.
  void logOnce(const AppLogger& logger, const host::HostReader& reader = host::HostReader{});
  bool didLog() const;

 private:
  mutable std::mutex mu_;
  bool didLog_ GUARDED_BY(mu_) = false;
};

}  // namespace aurelo
