#pragma once
// HostReader: facts about the host read from /proc, /sys and /etc, in place
// of the platform's sysctl values and task information. Every path is taken
// below a root ("/" for the real host), so tests point it at a fixture tree.
//
// Each query reads its files afresh and gives absent when a file is missing
// or does not hold the value; none throws. Immutable; safe on any thread.
// (The namespace is `host` because `system` is the C library's function.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class HostReader {
 public:
  explicit HostReader(std::filesystem::path root = "/") : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The processor's name: the first "model name" of proc/cpuinfo.
  std::optional<std::string> cpuBrandString() const;
  // The machine's model: sys/devices/virtual/dmi/id/product_name.
  std::optional<std::string> hardwareModel() const;
  // Processors online now, and present in all (sys/devices/system/cpu/).
  std::optional<int> activeProcessorCount() const;
  std::optional<int> processorCount() const;
  // MemTotal of proc/meminfo, in bytes.
  std::optional<std::uint64_t> physicalMemoryBytes() const;
  // The kernel release and the distribution's name, as
  // "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))"; either part alone when
  // the other cannot be read; absent when neither can.
  std::optional<std::string> operatingSystemVersion() const;
  // VmRSS and VmHWM of proc/self/status, in bytes.
  std::optional<std::uint64_t> residentMemoryBytes() const;
  std::optional<std::uint64_t> peakResidentMemoryBytes() const;

 private:
  std::optional<std::string> readText(std::string_view relativePath) const;
  std::optional<std::uint64_t> statusKilobytes(std::string_view key) const;

  std::filesystem::path root_;
};

// The number of processors in a kernel CPU list such as "0-3,8,10-11"
// (here 7); absent when the text is not such a list.
std::optional<int> countCPUList(std::string_view list);

// The value of `key` in an os-release document, unquoted; absent when the
// key is not there.
std::optional<std::string> osReleaseValue(std::string_view document, std::string_view key);

// A memory size as the platform's byte-count formatter writes it in its
// 1024-based memory style: "512 bytes", "12 KB", "1.5 MB", "16 GB",
// "15.52 GB" (no decimals for KB, one for MB, two from GB up, trailing zeros
// dropped; "Zero KB" for 0).
std::string formatMemoryByteCount(std::uint64_t bytes);

}  // namespace host
