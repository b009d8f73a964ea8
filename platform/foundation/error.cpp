/*
 * Builds the text behind what() and maps errno values to file error codes.
 */
#include "foundation/error.h"

#include <cerrno>
#include <cstring>

namespace foundation {

const char* Error::what() const noexcept {
  try {
    whatText_ = description();
  } catch (...) {
    // A literal needs no allocation, so this works even when memory ran out.
    return "error";
  }
  return whatText_.c_str();
}

PlatformError::PlatformError(std::string domain, int code, std::string message, int osErrno)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)), errno_(osErrno) {}

PlatformError PlatformError::fromErrno(int err, const std::string& action, const std::string& path) {
  int code = codes::kFileReadUnknown;
  // A path that runs through a plain file counts as missing too: ENOTDIR gives 260, EACCES stays
  // 256.
  if (err == ENOENT || err == ENOTDIR) code = codes::kFileReadNoSuchFile;
  std::string message = action + " " + path + ": " + std::strerror(err);
  return PlatformError(domains::kSystem, code, message, err);
}

}  // namespace foundation
