#pragma once
// The file system's immutable flag, for tests that need an entry nothing
// may delete, rename or write into, even as root (permissions alone do not
// stop root).

#include <filesystem>

namespace support {

// Sets or clears the flag on a file or folder; false where the file system
// has no such flag or it cannot be changed.
bool setImmutable(const std::filesystem::path& path, bool on);

// Clears the flag on `root` and everything below it, so the test can clean up.
void clearImmutableBelow(const std::filesystem::path& root);

}  // namespace support
