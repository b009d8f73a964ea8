/*
 * Gives a test a folder on a second file system. The constructor checks that /dev/shm exists and
 * is another device than the home's, then asks for the lock, notes whether the volume's trash
 * exists and makes the folder last. The destructor cleans up before its members, the lock
 * included, are destroyed.
 */
#include "support/other_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace support {

namespace fs = std::filesystem;

namespace {

const fs::path kVolume = "/dev/shm";

}  // namespace

OtherDeviceFolder::OtherDeviceFolder(const fs::path& home) {
  struct stat volume {}, ours {};
  if (::stat(kVolume.c_str(), &volume) != 0 || !S_ISDIR(volume.st_mode)) {
    skipReason_ = "there is no " + kVolume.string() + " to hold an item on another file system";
    return;
  }
  if (::stat(home.c_str(), &ours) != 0 || ours.st_dev == volume.st_dev) {
    skipReason_ = home.string() + " and " + kVolume.string() + " are on one device";
    return;
  }
  lock_.reset(::open((kVolume / "vantle-tests-other-device.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  while (lock_ && ::flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  std::error_code ec;
  // Checked after locking, so a trash folder that another such test is about to remove isn't taken
  // for one to keep.
  trashExisted_ = fs::exists(fs::symlink_status(volumeTrash(), ec));
  std::string name = (kVolume / "vantle-test-XXXXXX").string();
  if (::mkdtemp(name.data())) path_ = name;
  else skipReason_ = "no folder could be made in " + kVolume.string();
}

OtherDeviceFolder::~OtherDeviceFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  // An early skip leaves lock_ empty and trashExisted_ false, so without the lock_ test this would
  // delete trash nobody had looked at.
  if (lock_ && !trashExisted_) fs::remove_all(volumeTrash(), ec);
}

fs::path OtherDeviceFolder::volumeTrash() const { return kVolume / (".Trash-" + std::to_string(::getuid())); }

}  // namespace support
