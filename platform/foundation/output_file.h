#pragma once
// Writing a file that a user named as a program's output. Most outputs are
// replaced as a whole (writeFileAtomically); one that is not a place in a
// folder but a device, a FIFO or an open descriptor (/dev/null, a terminal,
// /dev/stdout on a pipe or a file) is written into as it stands: replacing
// it would put a plain file where the device was and write nothing where the
// user asked.
//
//   writeOutputFile(arguments.output, text, kPrivateFileMode, kPrivateFolderMode);
//
// The files a program keeps for itself (its state documents) are always
// replaced, whatever was planted at their names: they never come here.
// Errors are PlatformError naming the path as given.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace foundation {

namespace fs = std::filesystem;

// Whether `path` is written in place: after its links it exists and is
// neither a regular file nor a folder, or it is reached through a
// descriptor link of /proc (/dev/stdout, /dev/fd/1), which names an open
// file rather than a place in a folder.
bool isWrittenInPlace(const fs::path& path);

// Writes `bytes` into `path` as it stands: nothing is created, renamed or
// given another mode. A descriptor of this process named through its link
// (/dev/stdout) is written through itself, at its own offset; a regular file
// behind another descriptor link is appended to. A FIFO is opened without
// blocking: one that nothing reads fails at once with "The output <path>
// cannot be written: it is a FIFO that nothing reads from." A reader that
// goes away before the end (`head -c 100`) is a write error, "write <path>:
// Broken pipe", never a SIGPIPE that ends the process. Throws PlatformError
// with the system's cause otherwise.
void writeInPlace(const fs::path& path, std::string_view bytes);

// writeInPlace when isWrittenInPlace(path), else
// writeFileAtomically(path, bytes, mode, folderMode).
void writeOutputFile(const fs::path& path, std::string_view bytes, mode_t mode, mode_t folderMode);

}  // namespace foundation
