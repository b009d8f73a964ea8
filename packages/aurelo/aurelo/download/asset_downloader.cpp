/*
 * Fetches one address with a plain GET and either returns the body or puts it at a destination. In
 * data mode ensure takes the whole body into memory and hands it to the writer; in file mode it
 * streams the body to a temporary file and hands that path to the mover. Both check the status
 * before the payload function runs, so an error status leaves an existing entry as it was. The
 * parent folders are made before the request and stay even when it fails.
 */
#include "aurelo/download/asset_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/unique_fd.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

net::Request plainGet(const net::URL& url) { return net::Request{.url = url, .headers = {}}; }

bool inRange(const net::Response& response) {
  // A 204 without a body passes too; a 304, a 404 or the -1 of a non-HTTP answer does not.
  return response.statusCode >= 200 && response.statusCode <= 299;
}

// A file of our own in the temporary folder, removed when this goes away.
class TemporaryFile {
 public:
  TemporaryFile()
      : path_(foundation::paths::temporaryDirectory() /
              ("aurelo-asset-" + foundation::newUUIDString())) {}
  ~TemporaryFile() {
    // With an error code a failed removal does not throw out of the destructor. A file already
    // renamed away is no error either.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would remove the same path a second time, perhaps while the other object still uses it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

net::Response streamToFile(const net::Session& session, const net::URL& url, const fs::path& file,
                           std::stop_token stop) {
  foundation::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw foundation::PlatformError::fromErrno(errno, "create", file.string());
  // The handler can only answer true or false, so the cause of a failed write is kept here. The
  // catch below uses it to report the disk error in place of the error stream throws for the
  // stopped transfer.
  int writeErrno = 0;
  net::StreamHandlers handlers{.onResponse = nullptr, .onData = [&](std::string_view chunk) {
                                 while (!chunk.empty()) {
                                   // write may take less than it was offered: if 4 of 10 bytes go
                                   // out, the next round offers the other 6.
                                   const ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
                                   if (n <= 0) {
                                     writeErrno = errno;
                                     return false;
                                   }
                                   chunk.remove_prefix(static_cast<std::size_t>(n));
                                 }
                                 return true;
                               }};
  try {
    return session.stream(plainGet(url), handlers, std::move(stop));
  } catch (const foundation::Error&) {
    if (writeErrno) throw foundation::PlatformError::fromErrno(writeErrno, "write", file.string());
    throw;
  }
}

}  // namespace

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
  static const DataWriter writer = [](const std::string& bytes, const fs::path& destination) {
    foundation::writeFileAtomically(destination, bytes);
  };
  return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
  static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present, and the link itself is removed, not its target. The removal also covers a folder,
    // which a rename could not replace with a file.
    if (fs::exists(fs::symlink_status(destination, ec))) {
      fs::remove_all(destination, ec);
      if (ec)
        throw foundation::PlatformError::fromErrno(ec.value(), "remove", destination.string());
    }
    fs::rename(temporary, destination, ec);
    // A rename cannot cross file systems, and the temporary folder may be on another one than the
    // destination. The copy sets ec anew, so the check below judges whichever step ran last; the
    // source stays behind for its owner to remove.
    if (ec == std::errc::cross_device_link) {
      fs::copy_file(temporary, destination, ec);
    }
    if (ec) throw foundation::PlatformError::fromErrno(ec.value(), "move", destination.string());
  };
  return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const net::Session& session,
                                 const AppLogger& logger, std::stop_token stop) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  // Presence alone decides: an empty file, a folder or a dangling link is returned without a
  // request.
  if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ec)))
    return destination;
  fs::create_directories(destination.parent_path(), ec);
  if (ec)
    throw foundation::PlatformError::fromErrno(ec.value(), "create directory",
                                               destination.parent_path().string());
  logger.info("Downloading " + descriptor.description + "\u2026");
  if (descriptor.transferMode.kind == TransferMode::Kind::file) {
    // Lives until the end of this block, so the file is removed after the mover returns and also
    // when the transfer, the status check or the mover throws. A mover must be done with the path
    // when it returns.
    TemporaryFile temporary;
    const net::Response response =
        streamToFile(session, descriptor.remoteURL, temporary.path(), stop);
    if (!inRange(response)) throw Error(descriptor.description, response.statusCode);
    descriptor.transferMode.mover(temporary.path(), destination);
  } else {
    const auto [body, response] = session.data(plainGet(descriptor.remoteURL), stop);
    if (!inRange(response)) throw Error(descriptor.description, response.statusCode);
    descriptor.transferMode.writer(body, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const net::URL& from, const std::string& description,
                                       const net::Session& session, const AppLogger& logger,
                                       std::stop_token stop) {
  logger.debug("Fetching " + description + " from " + from.absoluteString());
  auto [body, response] = session.data(plainGet(from), std::move(stop));
  if (!inRange(response)) throw Error(description, response.statusCode);
  // A structured binding is not moved from implicitly on return; without the move the whole body
  // would be copied.
  return std::move(body);
}

}  // namespace aurelo
