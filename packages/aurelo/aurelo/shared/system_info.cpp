#include "aurelo/shared/system_info.h"

namespace aurelo {

const char* SystemInfo::architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string SystemInfo::summary(const host::HostReader& reader) {
  const std::string chip = reader.cpuBrandString().value_or(reader.hardwareModel().value_or("UnknownChip"));
  const std::string memory = host::formatMemoryByteCount(reader.physicalMemoryBytes().value_or(0));
  // No translation layer is ever asked about on Linux, so it reads as "false".
  return "Linux " + reader.operatingSystemVersion().value_or("unknown") + ", arch=" + architecture() +
         ", chip=" + chip + ", cores=" + std::to_string(reader.activeProcessorCount().value_or(0)) + "/" +
         std::to_string(reader.processorCount().value_or(0)) + ", mem=" + memory + ", rosetta=false";
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes(const host::HostReader& reader) {
  return reader.residentMemoryBytes();
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes(const host::HostReader& reader) {
  return reader.peakResidentMemoryBytes();
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;
  return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger, const host::HostReader& reader) {
  {
    std::lock_guard lock(mu_);
    if (didLog_) return;
    didLog_ = true;
  }
  // Reading the host happens outside the lock; didLog_ is already set, so a
  // second caller returns at once instead of waiting on file reads.
  logger.info("Host environment: " + SystemInfo::summary(reader));
}

bool SystemInfoReporter::didLog() const {
  std::lock_guard lock(mu_);
  return didLog_;
}

}  // namespace aurelo
