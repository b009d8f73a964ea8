/*
 * Checks and repairs the folders of the local model cache directly on the file system. Probes use
 * the non-throwing std::filesystem calls, so a path that cannot be examined reads as absent or as
 * no folder, while failed creations and removals become PlatformError through fileError.
 * Completeness is left to ModelFolderCompleteness. Repair may delete a blocking entry, but only
 * after isStrictlyBelow has placed it under the caller's models folder.
 */
#include "aurelo/download/model_cache.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/error.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger log(AppLogger::defaultSubsystem(), "DownloadUtils");
  return log;
}

// Looks at the entry itself before following it, so a dangling symbolic link counts as existing.
// Directory repair depends on this, since such a link blocks creation as a file does.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

foundation::PlatformError fileError(const std::error_code& ec, const std::string& action,
                                    const fs::path& path) {
  return foundation::PlatformError::fromErrno(ec.value(), action, path.string());
}

void createAll(const fs::path& url) {
  std::error_code ec;
  fs::create_directories(url, ec);
  if (ec) throw fileError(ec, "create directory", url);
}

// True when `path` lies strictly below `root` (both lexically normal).
bool isStrictlyBelow(const fs::path& path, const fs::path& root) {
  // Compared element by element, so "/models2" is not below "/models". Links are not resolved.
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto [rootEnd, pathIt] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  if (rootEnd != r.end()) {
    // A trailing separator of the root reads as one empty element.
    if (!(std::next(rootEnd) == r.end() && rootEnd->empty())) return false;
  }
  // The path needs a further, non-empty element: "/m/x" is below "/m", but "/m" and "/m/" are not.
  return pathIt != p.end() && !pathIt->empty();
}

}  // namespace

fs::path ModelCache::folderPath(const fs::path& given) {
  fs::path path = given;
  // The relative-path test ends the loop at "/", which is its own parent and would otherwise
  // repeat for ever.
  while ((!path.has_filename() || path.filename() == ".") && path.has_relative_path())
    path = path.parent_path();
  return path;
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const NameSet& models) {
  std::vector<std::string> missing = ModelFolderCompleteness::gaps(folder, models);
  // Sorted by the gap texts, not the model names, in byte order: upper case comes before lower
  // case.
  std::sort(missing.begin(), missing.end());
  return missing;
}

void ModelCache::validateCompiledModelLayout(const fs::path& url, const std::string& name) {
  using foundation::PlatformError;
  if (!entryExists(url))
    throw PlatformError(foundation::domains::kSystem, foundation::codes::kFileNoSuchFile,
                        "Model file not found: " + name);
  if (!isDirectory(url))
    throw PlatformError(foundation::domains::kSystem, foundation::codes::kFileReadCorruptFile,
                        "Model path is not a directory: " + name);
  if (!entryExists(url / "coremldata.bin")) {
    logger().error("Missing coremldata.bin in " + name);
    throw PlatformError(foundation::domains::kSystem, foundation::codes::kFileReadCorruptFile,
                        "Missing coremldata.bin in model: " + name);
  }
}

void ModelCache::createDirectoryRobustly(const fs::path& target, const fs::path& within) {
  if (isDirectory(target)) return;
  // The walk goes from the root, so both paths are taken in absolute form.
  const fs::path url = fs::absolute(target);
  const fs::path root = fs::absolute(within);
  fs::path cumulative = "/";
  for (const fs::path& component : url.relative_path()) {
    if (component.empty()) continue;
    cumulative /= component;
    // Nothing can exist below the first absent component, so the rest is created in one call.
    if (!entryExists(cumulative)) {
      createAll(url);
      return;
    }
    if (isDirectory(cumulative)) continue;
    if (!isStrictlyBelow(cumulative, root)) {
      // Outside the models folder nothing is ours to remove: let the plain
      // creation fail with the file system's own words.
      createAll(url);
      return;
    }
    logger().warning("Removing file blocking directory creation: " + cumulative.string());
    std::error_code ec;
    // Removes a single entry, and a link rather than what it points to. With "/m/x" a file and
    // "/m/x/y" wanted below "/m", x becomes a folder here and the next round creates y. If the
    // target itself was the file, the loop simply ends with it replaced.
    fs::remove(cumulative, ec);
    if (ec) throw fileError(ec, "remove", cumulative);
    fs::create_directory(cumulative, ec);
    if (ec) throw fileError(ec, "create directory", cumulative);
  }
}

void ModelCache::purgeCorruptedCache(const fs::path& url) {
  std::error_code ec;
  if (!entryExists(url)) return;  // nothing there: nothing to say
  fs::remove_all(url, ec);
  if (!ec) {
    logger().info("Successfully deleted corrupted cache at " + url.string());
    return;
  }
  // Not thrown, so the caller can go on to download over what is left.
  logger().warning("Failed to delete cache: " + fileError(ec, "remove", url).description());
  logger().info("Will attempt to overwrite during re-download");
}

}  // namespace aurelo
