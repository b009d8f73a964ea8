#pragma once
// Whole-file reads and crash-safe writes shared by every package.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "foundation/error.h"
#include "foundation/unique_fd.h"

namespace foundation {

namespace fs = std::filesystem;

// Dictated text and everything that records it (the store, history, status,
// transcripts) is the user's alone: new files and folders get these modes.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// The whole file as bytes. Throws PlatformError (code 260 when missing).
std::string readFile(const fs::path& path);

// The rest of the open file `fd`, read no further than `limit` bytes.
// Throws PlatformError naming `path`: the system's read error, or code 263
// "The file <path> holds more than the <limit> bytes <holder> may have."
std::string readOpenFile(int fd, const fs::path& path, std::size_t limit = std::string::npos,
                         std::string_view holder = "it");

// The whole of a file that anyone may have replaced by something else: read
// only when `path`, after its links, is a regular file, opened without
// blocking (a FIFO without a writer would hold the reader for good), and no
// further than `limit` bytes (none for a file whose every byte its reader
// needs, such as a model's own). Throws PlatformError: readFile's errors for
// a missing or unopenable file, code 256 for anything but a regular file,
// code 263 for one holding more than `limit`.
std::string readRegularFile(const fs::path& path, std::size_t limit = std::string::npos);

// `path` opened for reading only when it is, after its links, a regular
// file, without blocking and without acting on a device or FIFO (checked
// before the open and again on what was opened). Throws PlatformError:
// readFile's errors for a missing or unopenable file, code 256
// (notRegularFile) otherwise.
UniqueFd openRegularFile(const fs::path& path);

// Whether `path`, after its links, is a FIFO, a socket or a device: there,
// but no file's bytes, and not to be opened (a FIFO without a writer holds
// its reader for good). A missing path or a folder is not one.
bool isSpecialFile(const fs::path& path);

// openRegularFile's refusal of `path`: code 256, "The file <path> is not a
// regular file."
PlatformError notRegularFile(const fs::path& path);

// Writes `bytes` to a temporary file beside `path` (".<name>.vantle-write-<8
// lower-case letters or digits>", the name shortened when the file system's
// limit needs it), fsyncs it, renames it over `path` and fsyncs the folder,
// so a crash leaves the old or the new file, never half of one. Creates
// missing parent folders with `folderMode`. Throws PlatformError naming
// `path` (never the temporary file) and the system's cause; the temporary
// file is locked while it lives (LockedFile) and never outlives a failure,
// and the leftovers of processes killed mid-write (unlocked, of that shape
// only) are removed from the folder first.
void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode = 0644,
                         mode_t folderMode = 0755);

// Whether `name` is one of writeFileAtomically's temporary files.
bool isAtomicWriteTemporaryName(std::string_view name);

// The longest start of `name` that leaves room for `extraBytes` more in a
// file name in `folder` (its file system's limit, 255 bytes when it gives
// none), cut between UTF-8 sequences: how our hidden temporary names beside a
// file with a long name stay valid.
std::string_view nameWithRoomFor(std::string_view name, std::size_t extraBytes, const fs::path& folder);

// Creates `path` and its parents with `mode` (existing folders keep theirs).
void createDirectories(const fs::path& path, mode_t mode = 0755);

}  // namespace foundation
