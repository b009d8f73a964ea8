/*
 * Streams one response body to disk and turns the outcome into a single result or exception. The
 * head decides whether the file is opened for appending, emptied or left alone; each chunk is then
 * written and reported, and completion closes the file. Failures on the way are stored in
 * writeError_ and signalled by returning false, and didComplete throws them later.
 */
#include "aurelo/download/streaming_download_delegate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "aurelo/download/download_error.h"
#include "foundation/error.h"

namespace aurelo {
namespace {

// The whole text must be one number that fits: "500" parses, while "", "*", "12x" and an
// overflowing value are absent.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads errno, so it must be called directly after the failing system call.
std::exception_ptr fileFailure(const std::string& action, const std::filesystem::path& path) {
  return std::make_exception_ptr(
      foundation::PlatformError::fromErrno(errno, action, path.string()));
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination,
                                                     std::int64_t resumeOffset,
                                                     ByteCallback onProgress,
                                                     ResponseCallback onResponse)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

std::optional<std::int64_t> StreamingDownloadDelegate::rangeStart(const std::string& contentRange) {
  std::string_view text = contentRange;
  if (text.substr(0, 6) != "bytes ") return std::nullopt;
  text = text.substr(6);
  return decimal(text.substr(0, text.find('-')));
}

std::optional<std::int64_t> StreamingDownloadDelegate::rangeTotal(const std::string& contentRange) {
  std::string_view text = contentRange;
  std::string_view last = text;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = text.find('/', start);
    // Without a further slash the count is huge and substr clips it to the end of the text.
    const std::string_view piece = text.substr(start, slash - start);
    if (!piece.empty()) last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return decimal(last);
}

std::int64_t StreamingDownloadDelegate::expectedTotal(const net::Response& response, std::int64_t bytesBefore) {
  const std::optional<std::string> contentRange = response.headers.value("Content-Range");
  if (const std::optional<std::int64_t> total = contentRange ? rangeTotal(*contentRange) : std::nullopt) return *total;
  // Content-Length covers just this body: 200 bytes already held plus a stated 300 make 500.
  if (response.expectedContentLength) return bytesBefore + *response.expectedContentLength;
  return -1;
}

bool StreamingDownloadDelegate::didReceiveResponse(const net::Response& response) {
  if (onResponse_) onResponse_(response);
  // Returning true lets the transfer run on; handle_ stays empty, which is how didReceiveData
  // knows to drop the body.
  if (response.statusCode < 200 || response.statusCode > 299) return true;
  return openPartialFile(response);
}

bool StreamingDownloadDelegate::openPartialFile(const net::Response& response) {
  const std::optional<std::string> contentRange = response.headers.value("Content-Range");
  const bool partial = response.statusCode == 206;
  if (partial) {
    // Appending a range that starts elsewhere, or a resumed one whose start
    // cannot be read, could corrupt the file unseen when the listing gives
    // no size.
    const std::optional<std::int64_t> start = contentRange ? rangeStart(*contentRange) : std::nullopt;
    // A known start must equal the offset; an unknown one is refused just when resuming. At offset
    // 100 a range starting at 0 is refused, and at offset 0 an unreadable start is accepted.
    if (start ? *start != resumeOffset_ : resumeOffset_ > 0) {
      const std::string answered = start ? "a range starting at byte " + std::to_string(*start)
                                         : "a partial body without a readable range start";
      std::lock_guard lock(mu_);
      writeError_ = std::make_exception_ptr(DownloadError::invalidArtifact(
          destination_.string(),
          "server answered " + answered + " instead of byte " + std::to_string(resumeOffset_)));
      return false;
    }
  }
  // From byte 0 there is nothing to append to: the file starts afresh.
  const bool append = partial && resumeOffset_ > 0;
  // Opened without O_TRUNC, since a resumed file must keep its bytes; the other case is emptied by
  // ftruncate below. The descriptor stays local until each step has succeeded, so a failure closes
  // it and leaves handle_ empty.
  foundation::UniqueFd fd(::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::exception_ptr failure;
  if (!fd)
    failure = fileFailure("open", destination_);
  else if (append && ::lseek(fd.get(), 0, SEEK_END) < 0)
    failure = fileFailure("seek", destination_);
  else if (!append && ::ftruncate(fd.get(), 0) != 0)
    failure = fileFailure("truncate", destination_);
  std::lock_guard lock(mu_);
  if (failure) {
    writeError_ = failure;
    return false;
  }
  // Appending goes to the end of the file, but counting starts from resumeOffset_, so the caller's
  // offset has to match the size on disk.
  bytesWritten_ = append ? resumeOffset_ : 0;
  expectedTotal_ = expectedTotal(response, bytesWritten_);
  handle_ = std::move(fd);
  return true;
}

bool StreamingDownloadDelegate::didReceiveData(std::string_view chunk) {
  std::int64_t written = 0;
  std::int64_t expected = 0;
  {
    std::lock_guard lock(mu_);
    if (writeError_) return false;
    if (!handle_) return true;  // the body of a non-2xx answer
    const char* data = chunk.data();
    std::size_t left = chunk.size();
    // write may accept part of the chunk, so the loop continues with the rest, and an interrupted
    // call is repeated.
    while (left > 0) {
      const ssize_t n = ::write(handle_.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeError_ = fileFailure("write", destination_);
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    bytesWritten_ += static_cast<std::int64_t>(chunk.size());
    // Copied under the lock so that the callback below gets a matching pair of values without
    // holding mu_.
    written = bytesWritten_;
    expected = expectedTotal_;
  }
  if (onProgress_) onProgress_(written, expected);
  return true;
}

net::Response StreamingDownloadDelegate::didComplete(std::exception_ptr transferError,
                                                     const std::optional<net::Response>& response) {
  std::exception_ptr writeError;
  {
    std::lock_guard lock(mu_);
    // The result is handed out once; a second call throws instead of repeating it.
    if (finished_) throw DownloadError::invalidResponse();
    finished_ = true;
    handle_.reset();  // a close failure is of no consequence: the size check follows
    writeError = writeError_;
  }
  // Comes first because a stored write error made a callback return false and cancel the transfer,
  // whose own error would hide the cause.
  if (writeError) std::rethrow_exception(writeError);
  if (transferError) std::rethrow_exception(transferError);
  if (response) return *response;
  throw DownloadError::invalidResponse();
}

}  // namespace aurelo
