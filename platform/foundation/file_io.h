#pragma once
// Whole-file reads and crash-safe writes shared by every package.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace foundation {

namespace fs = std::filesystem;

// Dictated text and everything that records it (the store, history, status,
// transcripts) is the user's alone: new files and folders get these modes.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// How old a temporary file of ours must be before a later writer takes it
// for the leftover of a killed one rather than another writer's work.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// The whole file as bytes. Throws PlatformError (code 260 when missing).
std::string readFile(const fs::path& path);

// Writes `bytes` to a temporary file beside `path` (".<name>.tmp-<8 letters
// or digits>"), fsyncs it, renames it over `path` and fsyncs the folder, so
// a crash leaves the old or the new file, never half of one. Creates missing
// parent folders with `folderMode`. Throws PlatformError; the temporary file
// never outlives a failure, and the leftovers of a process killed mid-write
// (ours, older than kStaleTemporaryAge) are removed from the folder first.
void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode = 0644,
                         mode_t folderMode = 0755);

// Whether `name` is one of writeFileAtomically's temporary files.
bool isAtomicWriteTemporaryName(std::string_view name);

// Removes the regular files of `folder` whose names `isOurs` accepts, that
// belong to this user and were last changed more than kStaleTemporaryAge
// ago. Never throws: a folder that cannot be read is left alone.
void removeStaleTemporaryFiles(const fs::path& folder, const std::function<bool(std::string_view)>& isOurs);

// Creates `path` and its parents with `mode` (existing folders keep theirs).
void createDirectories(const fs::path& path, mode_t mode = 0755);

}  // namespace foundation
