#pragma once
// FileDownloader: brings one listed repository file into the model cache,
// streaming it into a partial file beside the destination and resuming that
// file across attempts and runs with a range request guarded by the server's
// validator; and fetches small files into memory.
//
// Files for a destination D:
//   D                 the finished file, only ever made by the final move
//   D.partial         the bytes received so far, from offset 0
//   D.partial.etag    the strong ETag or Last-Modified of those bytes
//
//   state                     files              left by
//   absent                    none               a 2xx head (partial made; validator
//                                                written unless 206)
//   partial with validator    partial + etag     completion (moved to D); 416, failed
//                                                check or empty validator (cleared)
//   partial without validator partial            the next attempt clears it, starts at 0
//   complete                  D                  never touched again
//
// Transport failures, cancellation, write failures, 429/503 and other non-2xx
// answers keep the side files, so the next attempt resumes. A 2xx answer is
// checked against the listed size or, when the listing gives none, against
// the whole size the server states (a 206 covering part of the file fails).
//
// Blocking; runs in the caller's thread. A download holds its partial file
// under a lock (LockedFile); a second process or thread downloading the same
// destination waits for it, then finds the file in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/hf_tree_lister.h"
#include "aurelo/download/retry_policy.h"
#include "aurelo/download/streaming_download_delegate.h"
#include "net/session.h"

namespace aurelo {

namespace fs = std::filesystem;

class FileDownloader {
 public:
  enum class Outcome { alreadyPresent, createdEmpty, downloaded };

  static constexpr int kMaxAttempts = 4;
  static constexpr double kMinBackoff = 1.0;

  // Makes sure `at` holds `file` of repository `from`. The parent folder is
  // made with ModelCache::createDirectoryRobustly when
  // `recoveringBlockedPathsWithin` names the folder it may repair below,
  // plainly otherwise. `configuration` absent: the hub session's.
  static Outcome ensure(const RemoteFile& file, const std::string& from, const fs::path& at,
                        const std::optional<fs::path>& recoveringBlockedPathsWithin,
                        const std::optional<net::SessionConfiguration>& configuration,
                        const ByteCallback& onBytes, const DownloadContext& context = {});

  // The retry loop over attempts; returns the completed partial file.
  static fs::path download(const net::Request& request, const std::string& path,
                           std::int64_t expectedSize, const fs::path& partialFileURL,
                           const ByteCallback& onProgress, int maxAttempts, double minBackoff,
                           const std::optional<net::SessionConfiguration>& configuration,
                           const DownloadContext& context = {});

  // One attempt's transfer into `to`; returns the response head.
  static net::Response streamDownload(const net::Request& request, const fs::path& to,
                                      std::int64_t resumeOffset,
                                      const std::optional<net::SessionConfiguration>& configuration,
                                      const ByteCallback& onProgress,
                                      const StreamingDownloadDelegate::ResponseCallback& onResponse,
                                      std::stop_token stop = {});

  static std::string fetchData(const net::URL& from, const std::string& description,
                               int maxAttempts, double minBackoff,
                               const std::optional<net::SessionConfiguration>& configuration,
                               const DownloadContext& context = {});

  // Throws DownloadError::invalidArtifact; `response` may be null.
  static void validateDownloadedArtifact(const fs::path& at, const net::Response* response,
                                         const std::string& path, std::int64_t expectedSize);
  static std::int64_t fileSize(const fs::path& at);  // 0 when unreadable
  static void clearPartialDownload(const fs::path& partial);
  static std::optional<std::string> resumeValidator(const net::Response& response);

  static fs::path partialFile(const fs::path& destination);
  static fs::path validatorFile(const fs::path& partial);
};

}  // namespace aurelo
