#pragma once
// The check every command that is given an audio file ("--audio") makes
// before any work: the file must exist, be a regular file (a folder, a pipe
// with no writer or a device such as /dev/zero would hang or mislead the
// tool that reads it), hold something and be readable. The file is not
// opened here; its reader opens it once.
//
// Throws foundation::PlatformError naming the path and what is wrong with
// it. Safe from any thread.

#include <filesystem>

namespace stenor {

void checkAudioFile(const std::filesystem::path& audio);

}  // namespace stenor
