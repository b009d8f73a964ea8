#pragma once
// StagedOutput: where a one-shot command lets a tool write its output file.
// The tool is given a private path beside the requested one, and the file
// is moved into place only once the command has read it: a failed run
// leaves a user's existing file as it was, and two runs from one folder
// (both writing the default "transcript.txt") never read each other's text.
//
//   StagedOutput transcript(arguments.output);
//   const fs::path written = runTranscriptionCommand(..., transcript.path(), ...);
//   const std::string text = transcript.readText(written);
//   const fs::path file = transcript.place(written);
//
// The private name keeps the requested name's extension (a tool may choose
// its format by it): ".<stem>.vantle-<8 hex digits><extension>", the stem
// shortened so that every name made from it (the runtime log's is the
// longest) fits the file system. A tool that appends ".txt" to the path it
// was given gets that file placed at the requested path with ".txt" appended.
//
// An output that is written in place (a device, a FIFO, /dev/stdout: see
// foundation::isWrittenInPlace) is staged in the user's private scratch
// folder instead, and placing it copies the file's bytes into the output as
// it stands: no rename, no change of mode.
//
// While the run lives it holds a lock on "<private name>.lock" (LockedFile);
// the files that share its name up to the tag are its own. The constructor
// removes the files of earlier runs that no process holds (left by a killed
// run), never those of a run still at work in the same folder.
//
// One command's thread. The constructor (it creates the output's folder and
// the lock file), readText(), place() and checkDestination() throw
// PlatformError; the destructor removes whatever was not placed, then the
// lock file, and never throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/locked_file.h"

namespace stenor {

namespace fs = std::filesystem;

class StagedOutput {
 public:
  explicit StagedOutput(fs::path requested);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // The path to hand to the tool.
  const fs::path& path() const { return stage_; }

  // Runs `tool` (which writes to path()) and returns what it returns; a file
  // error it throws names the file where the output would have landed, the
  // one the user knows of, instead of the private one. A failure while the
  // disk of the staged file is full (an ENOSPC among our own writes, or no
  // room left there by statvfs: the tool's own log may say nothing then)
  // ends in ": the disk holding <output> is full" (for an output written in
  // place, the folder it was staged in).
  template <typename Tool>
  auto run(Tool&& tool) const {
    try {
      return tool();
    } catch (const foundation::Error& error) {
      rethrowForTheUser(error);
    }
  }

  // `written` (path(), or path() + ".txt") read as UTF-8 text; a failure
  // names the file where it would have landed, the one the user knows of.
  std::string readText(const fs::path& written) const;

  // Moves `written` into place, owner-only (dictated text), or copies it
  // into an output written in place, and returns where it landed.
  fs::path place(const fs::path& written);

  // After place(): a file holding what was placed, for a later tool to read:
  // the placed file itself, or for an output written in place (reading it
  // back would give nothing, or block) the staged copy, which lives as long
  // as this.
  const fs::path& placedContents() const;

  // Whether `name` is a private name of this kind.
  static bool isStageName(std::string_view name);

  // Before a tool runs: throws PlatformError when nothing could be placed at
  // `requested` (it is a folder, or its folder is a file), so that no work is
  // done for an output that cannot land.
  static void checkDestination(const fs::path& requested);

 private:
  fs::path destination(const fs::path& written) const;
  foundation::PlatformError userFacing(const foundation::PlatformError& error) const;
  // Called from the handler of `error`: throws it, or what run() makes of it.
  [[noreturn]] void rethrowForTheUser(const foundation::Error& error) const;
  bool diskIsFull(const foundation::Error& error) const;

  fs::path requested_;
  bool inPlace_;
  fs::path stage_;
  std::optional<fs::path> placedContents_;
  std::optional<foundation::LockedFile> lock_;
};

}  // namespace stenor
