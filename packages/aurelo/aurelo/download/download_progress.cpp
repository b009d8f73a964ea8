/*
 * Turns the byte counts of one transfer into reports on the whole download.
 */
#include "aurelo/download/download_progress.h"

#include <algorithm>

namespace aurelo {

ByteCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                 int fileIndex, int totalFiles) const {
  // Copies the handler and scale, so the callback may outlive the reporter.
  return [handler = handler, scale = scale, baseBytes, totalBytes, fileIndex, totalFiles](
             std::int64_t bytes, std::int64_t) {
    if (!handler || totalBytes < 1) return;
    const std::int64_t done = baseBytes + bytes;
    // With scale 0.5, 300 bytes before and 200 now of 1000 report 0.25.
    const double ratio =
        totalFiles < 1 ? 1.0
                       : std::min(1.0, static_cast<double>(done) / static_cast<double>(totalBytes));
    handler(DownloadProgress{.fractionCompleted = scale * ratio,
                             .phase = DownloadPhase::downloading(fileIndex, totalFiles)});
  };
}

}  // namespace aurelo
