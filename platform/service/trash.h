#pragma once
// Moving an item to the user's trash, the freedesktop.org way: the item is
// renamed into $XDG_DATA_HOME/Trash/files/ under a free name, and
// Trash/info/<name>.trashinfo records where it came from and when. The info
// file is created first with O_EXCL, which claims the name against other
// programs trashing at the same time. An item on another file system goes
// to that volume's trash ($topdir/.Trash/$uid when the administrator made
// $topdir/.Trash with the sticky bit, else $topdir/.Trash-$uid, made 0700),
// its path recorded relative to $topdir; when the volume has no trash we may
// use (or two mounts of one file system refuse the rename), it is copied into
// the trash and then deleted. Such a copy skips FIFOs, sockets and devices:
// they stay where they were, with the folders that hold them. Safe from any
// thread.

#include <filesystem>
#include <vector>

namespace service {

struct TrashedItem {
  std::filesystem::path path;                    // the item inside the trash
  std::vector<std::filesystem::path> leftInPlace;  // the special files a copy skipped
};

// Throws foundation::PlatformError; a copy that fails leaves the item whole.
TrashedItem moveToTrashKeepingSpecialFiles(const std::filesystem::path& item);

// The same, for an item without special files: returns its path inside the trash.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

}  // namespace service
