#pragma once
// The progress reports of a load-or-download, and the adapter that turns the
// byte counts of one transfer into overall progress.
//
// Values are immutable. A progress handler may be called from any thread
// (the transfer's own as well as the caller's) and must tolerate that.

#include <cstdint>
#include <functional>
#include <string>

namespace aurelo {

struct DownloadConfig {
  double timeout = 1800;  // seconds
  static DownloadConfig defaultValue() { return DownloadConfig{}; }
};

struct DownloadPhase {
  enum class Kind { listing, downloading, compiling };
  Kind kind = Kind::listing;
  int completedFiles = 0;   // downloading
  int totalFiles = 0;       // downloading
  std::string modelName{};  // compiling; empty in the final report

  static DownloadPhase listing() { return {}; }
  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return {.kind = Kind::downloading, .completedFiles = completedFiles, .totalFiles = totalFiles};
  }
  static DownloadPhase compiling(std::string modelName) {
    return {.kind = Kind::compiling, .modelName = std::move(modelName)};
  }
  friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
};

struct DownloadProgress {
  double fractionCompleted = 0;  // 0 to 1
  DownloadPhase phase{};
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

using ProgressHandler = std::function<void(const DownloadProgress&)>;

// Called during one transfer with the bytes of the file received so far and
// the expected total (-1 when unknown).
using ByteCallback = std::function<void(std::int64_t bytes, std::int64_t expected)>;

struct ProgressReporter {
  ProgressHandler handler{};
  double scale = 1;  // the share of the whole fraction the bytes span

  // Reports scale x (baseBytes + bytes) / totalBytes, capped at 1, as
  // downloading fileIndex of totalFiles; nothing when totalBytes is below 1.
  ByteCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                 int totalFiles) const;
};

}  // namespace aurelo
