#pragma once
// Files of ours that live only while the process that made them runs
// (temporary files of atomic writes, staged tool outputs, runtime logs,
// sample files, partial downloads) are held under an exclusive flock(2)
// from creation to removal. The kernel drops the lock when the last
// descriptor of the holder closes, however the process ended, so a later
// sweep tells the leftover of a killed run (unlocked) from another run's
// work in progress (locked) without guessing by age.
//
//   LockedFile log = LockedFile::create(folder / ".t.vantle-1a2b3c4d.txt.runtime.log");
//   ...                                  // the file is ours while `log` lives
//   removeUnlockedFiles(folder, familyOfOurNames);   // in a later run
//
// The locks are advisory: they bind only code that takes them. A child that
// inherits the descriptor (a tool writing its log) holds the lock with us,
// and past us if it outlives us.
//
// A LockedFile is used by one thread at a time; it can be moved, not copied.
// Errors are PlatformError with the errno text and the path.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/unique_fd.h"

namespace foundation {

namespace fs = std::filesystem;

class LockedFile {
 public:
  // Creates `path`, which must not exist yet, open for reading and writing,
  // and holds its lock.
  static LockedFile create(const fs::path& path, mode_t mode);

  // Opens `path` for reading and writing, creating it when missing, and
  // holds its lock; absent while another descriptor holds it.
  static std::optional<LockedFile> tryOpen(const fs::path& path, mode_t mode);

  LockedFile(LockedFile&&) noexcept = default;
  LockedFile& operator=(LockedFile&&) noexcept = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() = default;  // closing the descriptor releases the lock

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Removes the file while still holding it, if it is still the one at
  // path() (not renamed away or replaced). Never throws.
  void remove() const;

  // Closes the descriptor, which releases the lock; throws when the close
  // reports an error (data that did not reach the file).
  void close();

 private:
  LockedFile(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  fs::path path_;
};

// The files one run makes in a folder form a family (a staged output, its
// ".txt" twin, its log and its lock file); `familyOf` names a file's family,
// or gives "" for a file that is not one of ours.
using FileFamily = std::function<std::string(std::string_view name)>;

// Removes the regular files of `folder` that are ours: `familyOf` gives
// them a family, they belong to this user, and no file of their family is
// locked. Never throws: a folder or file that cannot be read is left alone.
void removeUnlockedFiles(const fs::path& folder, const FileFamily& familyOf);

}  // namespace foundation
