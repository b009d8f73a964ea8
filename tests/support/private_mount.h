#pragma once
// A program run where a folder is a small file system of its own that is
// read-only or full: the test's program runs in a mount namespace of its
// own (unshare -m), so nothing outside the run sees the mount and nothing
// is left to unmount. Needs the right to mount (root here); where that is
// missing, skipReason() says why and tests skip.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

enum class MountState { readOnly, full };

// Why no private mount can be made here; absent when it can.
std::optional<std::string> privateMountSkipReason();

// argv wrapped so that, for the run, `folder` (an existing folder) is a
// 256 KiB tmpfs holding a copy of `seed`'s contents (when given) and then
// made read-only or filled up.
std::vector<std::string> withPrivateMount(const std::filesystem::path& folder, MountState state,
                                          const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& seed = std::nullopt);

// argv wrapped so that the run sees a /dev of its own: a small tmpfs with
// copies of the usual devices (null, zero, full, random, urandom, tty), the
// descriptor links (fd, stdin, stdout, stderr) and the system's pts and shm.
// A program that replaced /dev/null or /dev/stdout with a file of its own
// does so only in that view; the run then exits 96 saying so, instead of
// its own status. Skips as privateMountSkipReason() says.
std::vector<std::string> withPrivateDevices(const std::vector<std::string>& argv);

}  // namespace support
