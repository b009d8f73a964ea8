#pragma once
// OtherDeviceFolder: a fresh folder under /dev/shm, a file system other than
// the temporary home's, for tests of moves across devices. Such tests share
// the volume's trash folder ($topdir/.Trash-$uid), so the object holds an
// exclusive lock that serialises them across test processes, and on its end
// removes its folder and, when it made it, that trash folder. Not
// thread-safe; one per test.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/unique_fd.h"

namespace support {

class OtherDeviceFolder {
 public:
  // `home`: a folder on the test's own file system.
  explicit OtherDeviceFolder(const std::filesystem::path& home);
  ~OtherDeviceFolder();
  OtherDeviceFolder(const OtherDeviceFolder&) = delete;
  OtherDeviceFolder& operator=(const OtherDeviceFolder&) = delete;

  // Why there is no such folder (no /dev/shm, or it shares the home's
  // device); absent when path() can be used.
  const std::optional<std::string>& skipReason() const { return skipReason_; }
  const std::filesystem::path& path() const { return path_; }
  // The volume's trash folder for this user.
  std::filesystem::path volumeTrash() const;

 private:
  std::optional<std::string> skipReason_;
  std::filesystem::path path_;
  foundation::UniqueFd lock_;
  bool trashExisted_ = false;
};

}  // namespace support
