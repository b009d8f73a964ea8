#pragma once
// StreamingDownloadDelegate: writes the body of one download attempt into
// the partial file as it arrives and reports progress per chunk.
//
//   head 206 whose range starts at the resume offset: append, count from it
//   head 206 whose range starts elsewhere, or a resumed one whose start
//            cannot be read: refused; the attempt fails with invalidArtifact,
//            the bytes on disk untouched by it
//   head 2xx otherwise (a 206 without a readable start to a request from
//            byte 0 included): truncate, count from 0
//   head outside 2xx: body dropped, no progress
//
// One delegate serves one attempt. Its callbacks may come from the transfer's
// thread while the waiting thread holds it; state is guarded by mu_, and the
// file is appended and closed under the lock, while callbacks run outside it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aurelo/download/download_progress.h"
#include "dispatch/thread_annotations.h"
#include "foundation/unique_fd.h"
#include "net/http_types.h"

namespace aurelo {

class StreamingDownloadDelegate {
 public:
  using ResponseCallback = std::function<void(const net::Response&)>;

  StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                            ByteCallback onProgress, ResponseCallback onResponse);

  // Each returns false to cancel the transfer.
  bool didReceiveResponse(const net::Response& response);
  bool didReceiveData(std::string_view chunk);
  // The attempt's result, once: the stored write error, else the transfer's
  // error, else the response.
  net::Response didComplete(std::exception_ptr transferError,
                            const std::optional<net::Response>& response);

  // The start of a "bytes a-b/N" range, or absent.
  static std::optional<std::int64_t> rangeStart(const std::string& contentRange);
  // The total of a Content-Range header, or absent when it is not an integer.
  static std::optional<std::int64_t> rangeTotal(const std::string& contentRange);
  // The whole file's size as a 2xx answer states it: its Content-Range total,
  // else `bytesBefore` (what the file held before the body) plus the body's
  // stated length, else -1.
  static std::int64_t expectedTotal(const net::Response& response, std::int64_t bytesBefore);

 private:
  bool openPartialFile(const net::Response& response);

  const std::filesystem::path destination_;
  const std::int64_t resumeOffset_;
  const ByteCallback onProgress_;
  const ResponseCallback onResponse_;

  std::mutex mu_;
  foundation::UniqueFd handle_ GUARDED_BY(mu_);
  std::int64_t bytesWritten_ GUARDED_BY(mu_) = 0;
  std::int64_t expectedTotal_ GUARDED_BY(mu_) = -1;
  std::exception_ptr writeError_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace aurelo
