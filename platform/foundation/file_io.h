#pragma once
// Whole-file reads and crash-safe writes shared by every package.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace foundation {

namespace fs = std::filesystem;

// The whole file as bytes. Throws PlatformError (code 260 when missing).
std::string readFile(const fs::path& path);

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over
// `path` and fsyncs the folder, so a crash leaves the old or the new file,
// never half of one. Creates missing parent folders. Throws PlatformError;
// the temporary file never outlives a failure.
void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates `path` and its parents with `mode` (existing folders keep theirs).
void createDirectories(const fs::path& path, mode_t mode = 0755);

}  // namespace foundation
