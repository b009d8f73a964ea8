/*
 * Downloads one repository file to disk through a locked partial file, and small files straight
 * into memory. The path on disk runs from ensure, which takes the lock, through download, which
 * repeats attemptDownload, to streamDownload, which feeds the body to a delegate. Attempts share
 * no state in memory: what one leaves for the next is the partial file and the validator beside
 * it. The lock must be held from before the first attempt until the finished file has been moved
 * into place.
 */
#include "aurelo/download/file_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_cache.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/string_utils.h"
#include "dispatch/cancellation_error.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/locked_file.h"
#include "foundation/unique_fd.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger log(AppLogger::defaultSubsystem(), "DownloadUtils");
  return log;
}

// Looks at the entry itself and does not follow a link, so a dangling symlink counts as existing.
// A path whose status cannot be read counts as absent.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // absent or not removable: the next attempt decides
}

// A validator that cannot be read is treated like a missing one, which makes resumeOffset start
// again from byte 0.
std::optional<std::string> readValidator(const fs::path& file) {
  try {
    return foundation::readRegularFile(file);
  } catch (const foundation::Error&) {
    return std::nullopt;
  }
}

// Reads at most the first 512 bytes, enough for the markup check without loading a large model
// file. The loop is there because read may return fewer bytes than asked for; at end of file or on
// an error, what has arrived so far is returned.
std::string readHead(const fs::path& file) {
  foundation::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string head(512, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

net::Session sessionFor(const std::optional<net::SessionConfiguration>& configuration) {
  return net::Session(configuration ? *configuration : HFClient::session().configuration());
}

// Returns normally only for a 2xx status. A 429 or 503 whose answer gives a wait is thrown inside
// a RetryAfterHint, so that the retry loop can use the server's wait in place of its own backoff;
// without one the plain error is thrown.
void throwForStatus(const net::Response& response, const std::string& operation,
                    const std::string& path) {
  const int status = response.statusCode;
  if (status == 429 || status == 503) {
    auto error = DownloadError::rateLimited(
        status, "Rate limited while " + operation + " (HTTP " + std::to_string(status) + ")");
    if (auto wait = HFClient::retryAfter(response))
      throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
    throw error;
  }
  if (status < 200 || status > 299)
    throw DownloadError::downloadFailed(path, DownloadError::httpStatusError(status));
}

// How often a download waits to look again whether another process has
// finished with the file.
constexpr std::chrono::milliseconds kPartialPollInterval{200};

// The partial file, held under a lock for the whole download: two processes
// fetching one file would otherwise write the same partial file at once.
// While another holds it this waits (the caller's stop ends the wait). A
// partial file left empty is removed when the hold ends, so that a cleared
// download leaves nothing behind.
class HeldPartial {
 public:
  HeldPartial(const fs::path& partial, const std::string& path, const DownloadContext& context)
      : file_(waitFor(partial, path, context)) {}
  // fileSize also reports 0 for a missing path, so this branch runs too after the partial file has
  // been moved to its destination.
  ~HeldPartial() {
    if (FileDownloader::fileSize(file_.path()) == 0) file_.remove();
  }
  // A copy would run the destructor a second time and could remove a partial file that is still in
  // use.
  HeldPartial(const HeldPartial&) = delete;
  HeldPartial& operator=(const HeldPartial&) = delete;

 private:
  static foundation::LockedFile waitFor(const fs::path& partial, const std::string& path,
                                        const DownloadContext& context) {
    // `told` turns true after the first round, so the waiting message is logged once and not at
    // every poll. A sleep that returns false is taken as a stop, just like a request seen before
    // it.
    for (bool told = false;; told = true) {
      if (auto held = foundation::LockedFile::tryOpen(partial, 0644)) return std::move(*held);
      if (!told) logger().info("Waiting for another download of " + path + " to finish");
      if (context.stop.stop_requested() || !context.sleeper->sleepFor(kPartialPollInterval, context.stop))
        throw dispatch::CancellationError();
    }
  }

  foundation::LockedFile file_;
};

// Clears a partial download that this process holds: the partial file is
// emptied rather than removed, so that it stays the file held.
void clearHeldPartial(const fs::path& partial) {
  if (::truncate(partial.c_str(), 0) != 0 && errno != ENOENT) removeQuietly(partial);
  removeQuietly(FileDownloader::validatorFile(partial));
}

// Bundles the inputs that stay the same over the attempts. Most members are references to the
// arguments of download, so an instance must not outlive that call.
struct AttemptFiles {
  const net::Request& request;
  const std::string& path;
  std::int64_t expectedSize;
  const fs::path& partial;
  const ByteCallback& onProgress;
  const std::optional<net::SessionConfiguration>& configuration;
  std::stop_token stop;
};

// Chooses the resume offset (step 3 of an attempt). Returns absent when the
// partial file already proved complete, so no request is needed.
std::optional<std::int64_t> resumeOffset(const AttemptFiles& a, net::Request& request,
                                         int attempt) {
  const fs::path validatorPath = FileDownloader::validatorFile(a.partial);
  const std::int64_t size = FileDownloader::fileSize(a.partial);
  const std::optional<std::string> validator = readValidator(validatorPath);
  // Without a validator nothing shows that the bytes on disk belong to the server's current file,
  // so they cannot be continued.
  if (!validator) {
    if (size >= 1) clearHeldPartial(a.partial);
    return 0;
  }
  if (size < 1) return 0;
  const std::string tag(StringUtils::trimmed(*validator, " \t\r\n\v\f"));
  if (tag.empty()) {
    clearHeldPartial(a.partial);
    return 0;
  }
  // With 10 bytes held of 36 the request asks for "bytes=10-". If-Range makes the server send the
  // whole file with a 200 when its copy no longer matches the tag. An unlisted size, below 1, is
  // resumed as well, since the end is not known here.
  if (a.expectedSize < 1 || size < a.expectedSize) {
    request.headers.set("Range", "bytes=" + std::to_string(size) + "-");
    request.headers.set("If-Range", tag);
    logger().info("Resuming " + a.path + " from byte " + std::to_string(size) + " (attempt " +
                  std::to_string(attempt) + ")");
    return size;
  }
  // Here the partial file is at least as long as listed. An equal length that passes the checks
  // needs no transfer; a longer one, say 41 bytes against 36, fails on size and is cleared.
  try {
    FileDownloader::validateDownloadedArtifact(a.partial, nullptr, a.path, a.expectedSize);
    removeQuietly(validatorPath);
    return std::nullopt;
  } catch (const DownloadError&) {
    clearHeldPartial(a.partial);
    return 0;
  }
}

fs::path attemptDownload(const AttemptFiles& a, int attempt) {
  // Comes before the resume step, so offline mode refuses even a partial file that is already
  // complete.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + a.path + ")");
  // A fresh copy for each attempt, because resumeOffset adds range headers that must not carry
  // over to a later attempt starting at 0.
  net::Request request = a.request;
  const std::optional<std::int64_t> offset = resumeOffset(a, request, attempt);
  if (!offset) return a.partial;
  const fs::path validatorPath = FileDownloader::validatorFile(a.partial);
  auto recordValidator = [&](const net::Response& response) {
    // A 206 continues the bytes the stored validator already describes, and an error answer brings
    // no file bytes, so both leave it alone. Another 2xx replaces the content, so its validator
    // replaces the old one, or the old one is removed if the answer has none.
    if (response.statusCode < 200 || response.statusCode > 299 || response.statusCode == 206)
      return;
    if (auto validator = FileDownloader::resumeValidator(response)) {
      try {
        foundation::writeFileAtomically(validatorPath, *validator);
      } catch (const foundation::Error&) {
        // Without a validator the partial file is simply never resumed.
      }
    } else {
      removeQuietly(validatorPath);
    }
  };
  net::Response response;
  try {
    response = FileDownloader::streamDownload(request, a.partial, *offset, a.configuration,
                                              a.onProgress, recordValidator, a.stop);
  } catch (const DownloadError& e) {
    // Only a range that did not start at the offset comes back this way.
    clearHeldPartial(a.partial);
    throw DownloadError::invalidArtifact(a.path, e.reason());
  }
  // Has to come before throwForStatus, which would report the 416 but keep the side files, and the
  // next attempt would ask for the same range again.
  if (response.statusCode == 416) {
    clearHeldPartial(a.partial);
    throw DownloadError::invalidArtifact(a.path, "server rejected resume range (416)");
  }
  throwForStatus(response, "downloading " + a.path, a.path);
  // Without a listed size the server's own word on the whole file's size is
  // what a cut-short answer (a 206 covering part of the file) is measured by.
  const std::int64_t expected =
      a.expectedSize >= 1 ? a.expectedSize
                          : StreamingDownloadDelegate::expectedTotal(response, response.statusCode == 206 ? *offset : 0);
  // Bytes that fail the checks are cleared, since a later attempt would otherwise append to them.
  try {
    FileDownloader::validateDownloadedArtifact(a.partial, &response, a.path, expected);
  } catch (const DownloadError&) {
    clearHeldPartial(a.partial);
    throw;
  }
  // From here until ensure moves the file, the partial file has no validator. If the program ends
  // in that gap, the next run clears it and downloads again.
  removeQuietly(validatorPath);
  return a.partial;
}

}  // namespace

// The suffix is appended to the whole name and does not replace the extension, so files such as
// a.json and a.bin in one folder get separate partial files. Staying in the same folder lets the
// final rename work within one file system.
fs::path FileDownloader::partialFile(const fs::path& destination) {
  return fs::path(destination.string() + ".partial");
}

fs::path FileDownloader::validatorFile(const fs::path& partial) {
  return fs::path(partial.string() + ".etag");
}

FileDownloader::Outcome FileDownloader::ensure(
    const RemoteFile& file, const std::string& from, const fs::path& at,
    const std::optional<fs::path>& recoveringBlockedPathsWithin,
    const std::optional<net::SessionConfiguration>& configuration, const ByteCallback& onBytes,
    const DownloadContext& context) {
  if (entryExists(at)) return Outcome::alreadyPresent;
  if (recoveringBlockedPathsWithin) {
    ModelCache::createDirectoryRobustly(at.parent_path(), *recoveringBlockedPathsWithin);
  } else {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    if (ec)
      throw foundation::PlatformError::fromErrno(ec.value(), "create directory",
                                                 at.parent_path().string());
  }
  // A listed size of exactly 0 needs neither lock nor network. A negative size means that the
  // listing gave none, and goes through the download.
  if (file.size == 0) {
    foundation::writeFileAtomically(at, "");
    return Outcome::createdEmpty;
  }
  const net::URL url = ModelRegistry::resolveModel(from, net::percentEncodePath(file.path));
  const net::Request request = HFClient::makeRequest(url);
  const fs::path partial = partialFile(at);
  // Declared before the download and released on return, so the lock also covers the rename below.
  // The second look at `at` matters because the wait for the lock may have lasted as long as
  // another full download.
  const HeldPartial held(partial, file.path, context);
  if (entryExists(at)) return Outcome::alreadyPresent;  // the other process finished it
  const fs::path completed = download(request, file.path, file.size, partial, onBytes, kMaxAttempts,
                                      kMinBackoff, configuration, context);
  // An entry that appeared during the transfer is cleared first, because a rename cannot put a
  // file in the place of a folder.
  if (entryExists(at)) {
    std::error_code ec;
    fs::remove_all(at, ec);  // a failure shows in the move below
  }
  std::error_code ec;
  fs::rename(completed, at, ec);
  if (ec) throw foundation::PlatformError::fromErrno(ec.value(), "move", at.string());
  return Outcome::downloaded;
}

// Takes no lock itself: the caller must hold the partial file, as ensure does.
fs::path FileDownloader::download(const net::Request& request, const std::string& path,
                                  std::int64_t expectedSize, const fs::path& partialFileURL,
                                  const ByteCallback& onProgress, int maxAttempts,
                                  double minBackoff,
                                  const std::optional<net::SessionConfiguration>& configuration,
                                  const DownloadContext& context) {
  const AttemptFiles files{request,    path,          expectedSize, partialFileURL,
                           onProgress, configuration, context.stop};
  return RetryPolicy::withRetry(path, maxAttempts, minBackoff, logger(), context,
                                [&](int attempt) { return attemptDownload(files, attempt); });
}

net::Response FileDownloader::streamDownload(
    const net::Request& request, const fs::path& to, std::int64_t resumeOffset,
    const std::optional<net::SessionConfiguration>& configuration, const ByteCallback& onProgress,
    const StreamingDownloadDelegate::ResponseCallback& onResponse, std::stop_token stop) {
  StreamingDownloadDelegate delegate(to, resumeOffset, onProgress, onResponse);
  const net::StreamHandlers handlers{
      .onResponse = [&](const net::Response& r) { return delegate.didReceiveResponse(r); },
      .onData = [&](std::string_view chunk) { return delegate.didReceiveData(chunk); }};
  std::optional<net::Response> response;
  // An exception from the transfer is kept and handed to the delegate together with the response,
  // which is absent in that case. didComplete therefore sees both outcomes and is the one place
  // that returns the head or throws.
  std::exception_ptr failure;
  try {
    response = sessionFor(configuration).stream(request, handlers, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  return delegate.didComplete(failure, response);
}

std::string FileDownloader::fetchData(const net::URL& from, const std::string& description,
                                      int maxAttempts, double minBackoff,
                                      const std::optional<net::SessionConfiguration>& configuration,
                                      const DownloadContext& context) {
  const net::Request request = HFClient::makeRequest(from);
  const net::Session session = sessionFor(configuration);
  // The body checks sit inside the retried function, so an HTML page or an empty body leads to
  // another attempt just as a failed status can.
  return RetryPolicy::withRetry(description, maxAttempts, minBackoff, logger(), context, [&](int) {
    if (HFClient::offlineMode())
      throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    auto [body, response] = session.data(request, context.stop);
    throwForStatus(response, "fetching " + description, description);
    if (auto type = response.headers.value("Content-Type")) {
      if (StringUtils::asciiLowercased(*type).find("text/html") != std::string::npos)
        throw DownloadError::invalidArtifact(description,
                                             "server returned Content-Type: " + StringUtils::asciiLowercased(*type));
    }
    if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (HFClient::looksLikeHTML(body))
      throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    // `body` is a structured binding, which a plain return would copy; the move avoids that.
    return std::move(body);
  });
}

// The order decides which reason is reported: an HTML error page of the wrong length is named as
// markup, not as a size mismatch. `response` is null when a partial file from earlier is checked
// without a request. An `expectedSize` below 1 skips the size comparison.
void FileDownloader::validateDownloadedArtifact(const fs::path& at, const net::Response* response,
                                                const std::string& path,
                                                std::int64_t expectedSize) {
  if (response) {
    if (auto type = response->headers.value("Content-Type")) {
      if (StringUtils::asciiLowercased(*type).find("text/html") != std::string::npos)
        throw DownloadError::invalidArtifact(path,
                                             "server returned Content-Type: " + StringUtils::asciiLowercased(*type));
    }
  }
  std::error_code ec;
  const auto size = fs::file_size(at, ec);
  if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  if (HFClient::looksLikeHTML(readHead(at)))
    throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
  if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize)
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " +
                                                   std::to_string(expectedSize) + " bytes, got " +
                                                   std::to_string(size) + ")");
}

// Missing, unreadable and empty files look alike here, which suits the callers: in all three cases
// there is nothing to resume.
std::int64_t FileDownloader::fileSize(const fs::path& at) {
  std::error_code ec;
  const auto size = fs::file_size(at, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Removes the partial file itself, unlike clearHeldPartial. On a held file that would free the
// name for another download to create and lock anew.
void FileDownloader::clearPartialDownload(const fs::path& partial) {
  removeQuietly(partial);
  removeQuietly(validatorFile(partial));
}

// If-Range needs a strong validator, so an ETag starting with "W/" is passed over for
// Last-Modified. With neither, the result is absent and the download cannot be resumed later.
std::optional<std::string> FileDownloader::resumeValidator(const net::Response& response) {
  if (auto etag = response.headers.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  return response.headers.value("Last-Modified");
}

}  // namespace aurelo
