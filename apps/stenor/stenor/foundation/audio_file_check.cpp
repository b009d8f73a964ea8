/*
 * Judges a path by its metadata, with stat and then access, and throws at the first thing wrong.
 * The checks run from existence through kind and size to permission, so the message names the most
 * basic cause.
 */
#include "stenor/foundation/audio_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/error.h"

namespace stenor {
namespace {

using foundation::PlatformError;

[[noreturn]] void refuse(int code, const std::filesystem::path& audio, const std::string& what) {
  throw PlatformError(foundation::domains::kSystem, code, "The audio file " + audio.string() + " " + what + ".");
}

}  // namespace

void checkAudioFile(const std::filesystem::path& audio) {
  struct stat info {};
  if (::stat(audio.c_str(), &info) != 0) {
    // Kept at once, because building the message may itself change errno.
    const int error = errno;
    // ENOTDIR means that a parent in the path is no folder, as in "a.wav/b.wav", so the file
    // cannot exist either.
    if (error == ENOENT || error == ENOTDIR) refuse(foundation::codes::kFileReadNoSuchFile, audio, "does not exist");
    refuse(foundation::codes::kFileReadUnknown, audio, std::string("cannot be read: ") + std::strerror(error));
  }
  if (S_ISDIR(info.st_mode)) refuse(foundation::codes::kFileReadUnknown, audio, "is a folder, not a recording");
  if (!S_ISREG(info.st_mode)) refuse(foundation::codes::kFileReadUnknown, audio, "is not a regular file");
  if (info.st_size == 0) refuse(foundation::codes::kFileReadCorruptFile, audio, "is empty");
  if (::access(audio.c_str(), R_OK) != 0)
    refuse(foundation::codes::kFileReadUnknown, audio, std::string("cannot be read: ") + std::strerror(errno));
}

}  // namespace stenor
