#pragma once
// ModelFolderCompleteness: the engine's one rule for whether what a download
// left in the model cache is whole. Every engine's presence check and every
// downloader that decides whether to fetch asks it, so a download cut off
// inside a compiled model folder, or before all of a variant's files came,
// is fetched again (the hub resumes it) instead of counting as present.
//
//   entry                    complete when
//   absent                   never
//   plain file               always: the hub moves a file into place only once
//                            all of it has arrived
//   compiled model folder    it holds "model.mil", "coremldata.bin" and every
//   (name ends ".mlmodelc")  file its program names ("@model_path/..."), and
//                            no half-received file anywhere below it
//   any other folder         no half-received file anywhere below it, and
//                            every compiled model folder below it complete
//
// A half-received file is any "*.partial" file, even when the file it would
// become is already beside it: a transfer of that file is running or was
// cut off, so the folder is not settled (the stricter of the two rules the
// synthesis downloaders had; the other ignored such a file).
//
// Reads the file system only and keeps nothing; any thread. A folder that
// cannot be read counts as incomplete. Nothing is locked: a download writing
// into the folder at the same time can change the answer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/download/model_names.h"

namespace aurelo {

struct ModelFolderCompleteness {
  // Whether `entry` (a file or folder) is complete by the table above.
  static bool isEntryComplete(const std::filesystem::path& entry);
  // Whether every name of `names` (paths relative to `folder`) is complete.
  static bool isComplete(const std::filesystem::path& folder, const NameSet& names);

  // What keeps `name` (a path relative to `folder`) from being complete, as a
  // path relative to `folder` with "/" separators: the name itself when it is
  // absent, a plain file named like a compiled model or a folder that cannot
  // be read; otherwise the first file found missing below it (the marker,
  // the program, a weight file it names) or the file a half-received one
  // would become ("Encoder.mlmodelc/weights/weight.bin"). None when complete.
  static std::optional<std::string> firstGap(const std::filesystem::path& folder, const std::string& name);
  // The names of `optional` (files a loader will read when they are there;
  // one it would not read, a download may leave in part) that a download
  // has begun: the entry, or its half-received file, is there. Such a name
  // is judged as if it were required, and a download that names it brings
  // it whole (ModelHub::downloadWithOptional).
  static NameSet begun(const std::filesystem::path& folder, const NameSet& optional);
  // The first gap of every name of `names` that is not complete, in the
  // names' order.
  static std::vector<std::string> gaps(const std::filesystem::path& folder, const NameSet& names);
};

}  // namespace aurelo
