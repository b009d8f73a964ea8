#include "stenor/shell/staged_output.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/locked_file.h"
#include "foundation/output_file.h"
#include "foundation/paths.h"
#include "foundation/text_file.h"
#include "foundation/text_units.h"
#include "foundation/uuid.h"

namespace stenor {
namespace {

constexpr std::string_view kMarker = ".vantle-";
constexpr size_t kTagLength = 8;
// The longest name made from the private one: the runtime log of a
// transcription run writes beside it.
constexpr std::string_view kLongestSuffix = ".runtime.log";
constexpr std::string_view kLockSuffix = ".lock";

fs::path withSuffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

// How long the start of a private name is, up to the end of its tag (what
// all the files of one run share), or absent for a name of another kind.
std::optional<size_t> familyLength(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const size_t marker = name.find(kMarker, 2);
  if (marker == std::string_view::npos) return std::nullopt;
  const size_t tag = marker + kMarker.size();
  if (name.size() < tag + kTagLength) return std::nullopt;
  for (size_t i = tag; i < tag + kTagLength; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (name.size() != tag + kTagLength && name[tag + kTagLength] != '.') return std::nullopt;
  return tag + kTagLength;
}

std::string family(std::string_view name) {
  const std::optional<size_t> length = familyLength(name);
  return length ? std::string(name.substr(0, *length)) : std::string();
}

// ".<stem>.vantle-<tag><extension>", the stem shortened when the longest
// name made from it would not fit the folder's file system; an extension
// too long to leave room for any stem is dropped.
std::string privateName(const fs::path& requested, const std::string& tag, const fs::path& folder) {
  const std::string stem = requested.stem().string();
  std::string extension = requested.extension().string();
  const size_t fixed = 1 + kMarker.size() + kTagLength + kLongestSuffix.size();
  if (foundation::nameWithRoomFor(stem, fixed + extension.size(), folder).empty()) extension.clear();
  const std::string_view kept = foundation::nameWithRoomFor(stem, fixed + extension.size(), folder);
  return "." + std::string(kept) + std::string(kMarker) + tag + extension;
}

}  // namespace

bool StagedOutput::isStageName(std::string_view name) { return familyLength(name).has_value(); }

StagedOutput::StagedOutput(fs::path requested)
    : requested_(std::move(requested)), inPlace_(foundation::isWrittenInPlace(requested_)) {
  // Beside a device or FIFO (in /dev, say) is no place for our files.
  const fs::path folder = inPlace_                           ? foundation::paths::privateScratchDirectory()
                          : requested_.parent_path().empty() ? fs::path(".")
                                                             : requested_.parent_path();
  if (!inPlace_) foundation::createDirectories(folder, foundation::kPrivateFolderMode);
  foundation::removeUnlockedFiles(folder, family);
  const std::string tag = foundation::lowercased(foundation::newUUIDString().substr(0, kTagLength));
  stage_ = (inPlace_ ? folder : requested_.parent_path()) / privateName(requested_, tag, folder);
  try {
    lock_ = foundation::LockedFile::create(withSuffix(stage_, kLockSuffix), foundation::kPrivateFileMode);
  } catch (const foundation::PlatformError& e) {
    // The user knows the output they asked for, not our hidden lock beside it.
    if (e.osErrno() == 0) throw;
    throw foundation::PlatformError::fromErrno(e.osErrno(), "write", requested_.string());
  }
}

StagedOutput::~StagedOutput() {
  std::error_code ignored;
  fs::remove(stage_, ignored);
  fs::remove(withSuffix(stage_, ".txt"), ignored);
  // The lock goes last: until then a sweep keeps the run's other files.
  if (lock_) lock_->remove();
}

fs::path StagedOutput::destination(const fs::path& written) const {
  // Written in place, the output goes where it was asked for, whichever
  // name the tool chose.
  return written == stage_ || inPlace_ ? requested_ : withSuffix(requested_, ".txt");
}

foundation::PlatformError StagedOutput::userFacing(const foundation::PlatformError& error) const {
  std::string message = error.description();
  // The longer name first: the stage with ".txt" contains the stage itself.
  for (const fs::path& written : {withSuffix(stage_, ".txt"), stage_}) {
    const std::string from = written.string();
    const std::string to = destination(written).string();
    for (size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size())
      message.replace(at, from.size(), to);
  }
  return foundation::PlatformError(error.domain(), error.code(), message, error.osErrno());
}

bool StagedOutput::diskIsFull(const foundation::Error& error) const {
  const auto* platform = dynamic_cast<const foundation::PlatformError*>(&error);
  if (platform && platform->osErrno() == ENOSPC) return true;
  struct statvfs disk {};
  const fs::path folder = stage_.parent_path().empty() ? fs::path(".") : stage_.parent_path();
  if (::statvfs(folder.c_str(), &disk) != 0) return false;
  // Root may still write into the blocks kept back from everyone else.
  const bool root = ::geteuid() == 0;
  return (root ? disk.f_bfree : disk.f_bavail) == 0 ||
         (disk.f_files > 0 && (root ? disk.f_ffree : disk.f_favail) == 0);
}

void StagedOutput::rethrowForTheUser(const foundation::Error& error) const {
  const auto* platform = dynamic_cast<const foundation::PlatformError*>(&error);
  if (!diskIsFull(error)) {
    if (platform) throw userFacing(*platform);
    throw;
  }
  // Where it would have landed: for an output written in place, its stage.
  const fs::path holding = inPlace_ ? stage_.parent_path() : requested_;
  const std::string message = (platform ? userFacing(*platform).description() : error.description()) +
                              ": the disk holding " + holding.string() + " is full";
  throw foundation::PlatformError(error.domain(), error.code(), message, ENOSPC);
}

std::string StagedOutput::readText(const fs::path& written) const {
  return run([&] { return foundation::readUTF8File(written); });
}

void StagedOutput::checkDestination(const fs::path& requested) {
  const auto refuse = [&](const std::string& why) {
    throw foundation::PlatformError(foundation::domains::kSystem, foundation::codes::kFileWriteUnknown,
                                    "The output " + requested.string() + " cannot be written: " + why + ".");
  };
  struct stat info {};
  if (::stat(requested.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) refuse("it is a folder");
  // The nearest part of the path that exists must be a folder to make the rest in.
  for (fs::path folder = requested.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) refuse(folder.string() + " is a file, not a folder");
      return;
    }
    if (folder == folder.parent_path()) return;
  }
}

fs::path StagedOutput::place(const fs::path& written) {
  const fs::path to = destination(written);
  ::chmod(written.c_str(), foundation::kPrivateFileMode);
  if (inPlace_) {
    foundation::writeInPlace(to, run([&] { return foundation::readFile(written); }));
    placedContents_ = written;
  } else {
    if (::rename(written.c_str(), to.c_str()) != 0)
      throw foundation::PlatformError::fromErrno(errno, "rename", to.string());
    placedContents_ = to;
  }
  return to;
}

const fs::path& StagedOutput::placedContents() const { return placedContents_.value(); }

}  // namespace stenor
