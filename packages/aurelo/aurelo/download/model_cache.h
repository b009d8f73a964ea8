#pragma once
// ModelCache: file-system checks of the local model cache.
//
// Blocking calls; any thread. Nothing is locked: a caller must not create,
// test or purge the same folder from two places at once.

#include <filesystem>
#include <string>
#include <vector>

#include "aurelo/download/model_names.h"

namespace aurelo {

namespace fs = std::filesystem;

class ModelCache {
 public:
  // A model folder as a caller gave it, without trailing separators or "."
  // parts, so that its parent and name are the folder's own ("m/v3/" is
  // "m/v3", whose parent is "m"). Nothing else is changed or resolved.
  static fs::path folderPath(const fs::path& given);

  // What keeps each of `models` in `folder` from being complete by
  // ModelFolderCompleteness, ascending: the name itself when nothing is
  // there, else the first missing file below it (ModelFolderCompleteness::
  // firstGap), so a download cut off inside a model is neither found
  // locally nor reported by the model's name alone.
  static std::vector<std::string> missingModels(const fs::path& folder, const NameSet& models);

  // Throws a file error (domains::kSystem) when `url` is missing (4), not a
  // folder (259) or lacks "coremldata.bin" (259).
  static void validateCompiledModelLayout(const fs::path& url, const std::string& name);

  // Creates `url` with its parents. A plain file standing where one of the
  // folders should be is removed (with a warning) and replaced by a folder,
  // but only strictly below `within`: blocking entries at or above it are
  // never touched, and the creation then fails with the file system's error.
  static void createDirectoryRobustly(const fs::path& url, const fs::path& within);

  // Removes `url` recursively; a failure is logged, never thrown. Loaders
  // do not call it on a failed load: ModelFolderRepair decides that.
  static void purgeCorruptedCache(const fs::path& url);
};

}  // namespace aurelo
