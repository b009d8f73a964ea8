#pragma once
// Moving an item to the user's trash, the freedesktop.org way: the item is
// renamed into $XDG_DATA_HOME/Trash/files/ under a free name, and
// Trash/info/<name>.trashinfo records where it came from and when. The info
// file is created first with O_EXCL, which claims the name against other
// programs trashing at the same time. An item on another file system is not
// copied: the rename fails with the system's words. Safe from any thread.

#include <filesystem>

namespace service {

// Returns the item's path inside the trash. Throws foundation::PlatformError.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

}  // namespace service
