#pragma once
// Moving an item to the user's trash, the freedesktop.org way: the item is
// renamed into $XDG_DATA_HOME/Trash/files/ under a free name, and
// Trash/info/<name>.trashinfo records where it came from and when. The info
// file is created first with O_EXCL, which claims the name against other
// programs trashing at the same time. An item on another file system goes
// to that volume's trash ($topdir/.Trash/$uid when the administrator made
// $topdir/.Trash with the sticky bit, else $topdir/.Trash-$uid, made 0700),
// its path recorded relative to $topdir; when the volume has no trash we may
// use, it is copied into the home trash and then deleted. Safe from any
// thread.

#include <filesystem>

namespace service {

// Returns the item's path inside the trash. Throws foundation::PlatformError.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

}  // namespace service
