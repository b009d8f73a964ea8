/*
 * Fetches model repositories into one cache folder each and opens the models in them. loadModels()
 * runs loadModelsOnce() under a ModelFolderRepair; that load checks which names are missing, calls
 * download() if need be, then validates and opens the requested models in turn. download() lists
 * the repository by selection rules, hands each file to FileDownloader::ensure and checks the
 * needed names at the end. Both halves share one progress scale: download() reports up to 0.5 and
 * opening the models goes on from there to 1. The offline switch is checked before a request is
 * made.
 */
#include "aurelo/download/model_hub.h"

#include <chrono>
#include <set>
#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/file_downloader.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/hf_tree_lister.h"
#include "aurelo/download/model_cache.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/system_info.h"
#include "foundation/error.h"
#include "foundation/numbers.h"
#include "foundation/paths.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger log(AppLogger::defaultSubsystem(), "DownloadUtils");
  return log;
}

// substr cuts the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix, and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{.fractionCompleted = fraction, .phase = std::move(phase)});
}

// A directory that already exists is not an error. Other failures become a PlatformError that
// names the path.
void createDirectories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw foundation::PlatformError::fromErrno(ec.value(), "create directory", path.string());
}

// Two names a and b give ["a", "b"]; no names give [].
std::string quotedList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}

// Selection rule A: what a model download takes from the listing.
HFTreeLister::Include ruleA(const std::optional<std::string>& subPath,
                            const std::vector<std::string>& prefixes) {
  // The closure holds its own copies of subPath and prefixes, so it stays valid after the
  // arguments are gone.
  return [subPath, prefixes](const std::string& path, bool isDirectory) {
    auto anyPrefix = [&](auto test) {
      for (const std::string& p : prefixes)
        if (test(p)) return true;
      return false;
    };
    // Without prefixes everything matches.
    const bool matchesPrefix =
        prefixes.empty() || anyPrefix([&](const std::string& p) { return startsWith(path, p); });
    if (isDirectory) {
      // Looks both ways, because a folder above a wanted one has to be accepted too. For the
      // prefix "v1/Encoder.mlmodelc/" the folder "v1" passes, as the prefix starts with "v1/", and
      // so does "v1/Encoder.mlmodelc" itself, which lacks the final slash.
      const bool onPrefix = anyPrefix(
          [&](const std::string& p) { return startsWith(path, p) || startsWith(p, path + "/"); });
      if (subPath) return path == *subPath || startsWith(path, *subPath + "/") || onPrefix;
      return prefixes.empty() || onPrefix;
    }
    const bool inSub = subPath && startsWith(path, *subPath + "/");
    // The order of suffix tests decides. With sub-path "v1" and the one prefix
    // "v1/Encoder.mlmodelc/", "v1/config.json" is taken for its suffix alone, while "v1/notes.txt"
    // also needs the prefix and is left out. Without a sub-path a .json or .txt file is taken
    // wherever it is met, and .model and .bin files need the prefix.
    if (endsWith(path, ".json")) return subPath ? inSub : true;
    if (endsWith(path, ".model") || endsWith(path, ".bin")) return subPath ? inSub : matchesPrefix;
    if (endsWith(path, ".txt")) return subPath ? inSub && matchesPrefix : true;
    return subPath ? inSub && matchesPrefix : matchesPrefix;
  };
}

// Lists the sub-path (or the whole repository) by rule A, then, for a repository with a sub-path,
// looks once more at the top for required plain files that the first listing did not bring.
std::vector<RemoteFile> listRepository(Repo repo, const NameSet& required,
                                       const HFTreeLister::Fetch& fetch) {
  const std::optional<std::string>& subPath = repo.subPath();
  // Each prefix ends in a slash, so "Encoder.mlmodelc/" covers what lies in that folder but not a
  // neighbour whose name merely begins the same way.
  std::vector<std::string> prefixes;
  for (const std::string& name : required)
    prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  std::vector<RemoteFile> files = HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""),
                                                         ruleA(subPath, prefixes), fetch);
  if (!subPath) return files;
  // Plain files such a repository keeps at its top, beside its sub-folders.
  std::set<std::string> listed;
  for (const RemoteFile& f : files) listed.insert(lastComponent(f.path));
  std::set<std::string> extra;
  for (const std::string& name : required) {
    // Compiled models and packages are folders, so they are not looked for among the plain files
    // at the top.
    if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
    if (!listed.count(lastComponent(name))) extra.insert(name);
  }
  if (extra.empty()) return files;
  // Turns down each directory and compares bare file names. Holding extra by reference is fine
  // because the rule is used only within this call.
  auto ruleB = [&extra](const std::string& path, bool isDirectory) {
    return !isDirectory && extra.count(lastComponent(path)) > 0;
  };
  std::vector<RemoteFile> top = HFTreeLister::listTree(repo.remotePath(), "", ruleB, fetch);
  // A name the top lacks too raises no error here; download() finds it missing once the files are
  // in.
  files.insert(files.end(), top.begin(), top.end());
  return files;
}

// A negative size counts as nothing, as it would otherwise pull the byte total down.
std::int64_t countedSize(const RemoteFile& file) { return file.size < 0 ? 0 : file.size; }

// Goes by bytes, or by files when no sizes are known: 30 of 120 bytes and 1 of 4 files both give
// 0.25. files must not be 0 in the second case; both callers are inside a loop over the files. The
// cap holds the result at 1.
double ratio(std::int64_t doneBytes, std::int64_t totalBytes, std::size_t doneFiles,
             std::size_t files) {
  const double r = totalBytes < 1
                       ? static_cast<double>(doneFiles) / static_cast<double>(files)
                       : static_cast<double>(doneBytes) / static_cast<double>(totalBytes);
  return std::min(1.0, r);
}

// With sub-path "v1", "v1/Encoder.mlmodelc/model.mil" becomes "Encoder.mlmodelc/model.mil". A file
// from the top of the repository keeps its path and so lands in the same local folder.
std::string relativePath(const RemoteFile& file, const std::optional<std::string>& subPath) {
  if (subPath && startsWith(file.path, *subPath + "/"))
    return file.path.substr(subPath->size() + 1);
  return file.path;
}

}  // namespace

// The switch and the session belong to HFClient; nothing is cached here, so a change takes effect
// at the next check.
bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }
const net::Session& ModelHub::session() { return HFClient::session(); }

fs::path ModelHub::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory();
}

ModelHub::Models ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                      const fs::path& directory, ComputeUnits computeUnits,
                                      const std::optional<std::string>& variant,
                                      const ProgressHandler& progressHandler,
                                      const ModelOpener& opener, const DownloadContext& context) {
  SystemInfo::logOnce(logger());
  // Must name the same folder as loadModelsOnce() builds, since this is the one the repair moves
  // aside.
  const ModelFolderRepair repair(directory / repo.folderName(), [] { return !offlineMode(); },
                                 logger());
  // The whole load may run twice, so progress can start over and opener can be called again for a
  // model it has already opened.
  return repair.run([&] {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler,
                          opener, context);
  });
}

ModelHub::Models ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                          const fs::path& directory, ComputeUnits computeUnits,
                                          const std::optional<std::string>& variant,
                                          const ProgressHandler& progressHandler,
                                          const ModelOpener& opener,
                                          const DownloadContext& context) {
  SystemInfo::logOnce(logger());
  createDirectories(directory);
  const fs::path folder = directory / repo.folderName();
  const NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  // Names beyond the required set are kept apart because download() adds the required ones itself;
  // needed, the union, is what the cache is checked for.
  NameSet additional;
  for (const std::string& name : modelNames)
    if (!required.count(name)) additional.insert(name);
  NameSet needed = required;
  needed.insert(additional.begin(), additional.end());
  if (ensureComplete(repo.folderName(), folder, needed, [&] {
        logger().info("Models not found in cache at " + folder.string());
        download(repo, directory, variant, additional, progressHandler, std::nullopt, context);
      })) {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    // No download ran to bring the progress to the middle, so it is set there before the models
    // are opened.
    report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
  }
  const ModelConfiguration configuration{.computeUnits = computeUnits,
                                         .allowLowPrecisionAccumulationOnGPU = true};
  Models models;
  // Opens only the names asked for, though the whole needed set must be present. With four models
  // the third (i = 2) reports 0.5 + 0.5 * 2 / 4 = 0.75 before it is opened.
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path url = folder / name;
    // Comes before the opener so that a broken folder raises the corrupt-file error that the
    // repair recognises as the model's fault.
    ModelCache::validateCompiledModelLayout(url, name);
    report(progressHandler,
           0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(modelNames.size()),
           DownloadPhase::compiling(name));
    const auto start = std::chrono::steady_clock::now();
    models[name] = opener(url, configuration);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    logger().info("Compiled model " + name + " in " + foundation::formatFixed(took.count(), 2) +
                  " ms :: " + SystemInfo::summary());
  }
  report(progressHandler, 1, DownloadPhase::compiling(""));
  return models;
}

// Returns true when nothing had to be fetched and false after a fetch. The folder is not checked
// again afterwards, so fetch must itself throw when names are still missing, as download() does.
bool ModelHub::ensureComplete(const std::string& repoName, const fs::path& folder, const NameSet& names,
                              const std::function<void()>& fetch) {
  const std::vector<std::string> missing = ModelCache::missingModels(folder, names);
  if (missing.empty()) return true;
  // Asked only once something is missing, so a complete folder loads offline as well.
  if (offlineMode()) {
    logger().error("Offline mode: required models missing at " + folder.string() + ": " + quotedList(missing));
    throw DownloadError::modelMissing(repoName, missing);
  }
  fetch();
  return false;
}

// Makes sure the required and additional models are in the repository's folder. It throws when
// offline before touching the disk, and at the end when a needed name is still missing. Files
// fetched before a failure are not removed here.
void ModelHub::download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const NameSet& additionalModelNames, const ProgressHandler& progressHandler,
                        const std::optional<net::SessionConfiguration>& configuration,
                        const DownloadContext& context) {
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
  logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
  // A caller's configuration gets a session of its own for the listing and is also passed on for
  // each file.
  const net::Session listingSession = configuration ? net::Session(*configuration) : session();
  const fs::path folder = to / repo.folderName();
  createDirectories(folder);
  NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  report(progressHandler, 0, DownloadPhase::listing());
  const std::vector<RemoteFile> files =
      listRepository(repo, required, HFTreeLister::fetch(listingSession, context));
  logger().info("Found " + std::to_string(files.size()) + " files to download");
  std::int64_t totalBytes = 0;
  for (const RemoteFile& f : files) totalBytes += countedSize(f);
  std::int64_t doneBytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile& file = files[i];
    const fs::path destination = folder / relativePath(file, repo.subPath());
    ByteCallback onBytes;
    if (progressHandler)
      onBytes = ProgressReporter{progressHandler, 0.5}.liveBytesCallback(
          doneBytes, totalBytes, static_cast<int>(i), static_cast<int>(files.size()));
    const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destination, to,
                                                configuration, onBytes, context);
    // Added after the file is done, since the live callback starts from the bytes of the files
    // before it. Files already present count too: with sizes 100, 100 and 200 and the first
    // present, finishing the second reports 0.5 * 200 / 400 = 0.25.
    doneBytes += countedSize(file);
    if (outcome != FileDownloader::Outcome::downloaded) continue;
    if ((i + 1) % 10 == 0 || i + 1 == files.size())
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(files.size()) +
                    " files");
    report(progressHandler, 0.5 * ratio(doneBytes, totalBytes, i + 1, files.size()),
           DownloadPhase::downloading(static_cast<int>(i + 1), static_cast<int>(files.size())));
  }
  // The listing may lack a required name without any transfer failing, so success is judged by the
  // folder.
  const std::vector<std::string> missing = ModelCache::missingModels(folder, required);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  logger().info("Downloaded all required models for " + repo.folderName());
}

// Optional models are fetched only if something of them is already on disk; from then on they
// count as needed and have to be completed.
void ModelHub::downloadWithOptional(Repo repo, const fs::path& to, const NameSet& optional,
                                    const ProgressHandler& progressHandler) {
  const fs::path folder = to / repo.folderName();
  const NameSet named = ModelFolderCompleteness::begun(folder, optional);
  download(repo, to, std::nullopt, named, progressHandler);
  // The download can itself begin an optional model. Below a sub-path rule A takes .json and .bin
  // files from any folder, so a bundle nobody named may arrive with its metadata.json but without
  // model.mil. The second pass then names it in full.
  const NameSet afterwards = ModelFolderCompleteness::begun(folder, optional);
  if (afterwards == named || ModelFolderCompleteness::isComplete(folder, afterwards)) return;
  logger().info("Completing optional models begun by the download of " + repo.folderName());
  download(repo, to, std::nullopt, afterwards, progressHandler);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    const ProgressHandler& progressHandler,
                                    const ShouldSkip& shouldSkip, const DownloadContext& context) {
  if (offlineMode())
    throw DownloadError::networkDisabled("download(" + repo.folderName() + "/" + subdirectory +
                                         ")");
  report(progressHandler, 0, DownloadPhase::listing());
  // The skip rule is asked about folders as well as files, and without one everything is taken.
  auto include = [&shouldSkip](const std::string& path, bool) {
    return !(shouldSkip && shouldSkip(path));
  };
  const std::vector<RemoteFile> files = HFTreeLister::listTree(
      repo.remotePath(), subdirectory, include, HFTreeLister::fetch(session(), context));
  logger().info("Found " + std::to_string(files.size()) + " files in " + subdirectory);
  std::int64_t totalBytes = 0;
  for (const RemoteFile& f : files) totalBytes += countedSize(f);
  const int n = static_cast<int>(files.size());
  // An empty listing is not an error here; it reports 1 at once, as the loop below will not run.
  report(progressHandler, files.empty() ? 1 : 0, DownloadPhase::downloading(0, n));
  std::int64_t doneBytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile& file = files[i];
    ByteCallback onBytes;
    if (progressHandler && file.size > 0)
      onBytes = ProgressReporter{progressHandler, 1}.liveBytesCallback(doneBytes, totalBytes,
                                                                       static_cast<int>(i), n);
    // file.path is kept whole, so "constants/table.bin" lands in to/constants/table.bin, with no
    // folder for the repository in between as download() would have.
    const auto outcome = FileDownloader::ensure(file, repo.remotePath(), to / file.path,
                                                std::nullopt, std::nullopt, onBytes, context);
    doneBytes += countedSize(file);
    // Unlike download(), this uses the full range up to 1 and also reports files that were already
    // present.
    report(progressHandler, ratio(doneBytes, totalBytes, i + 1, files.size()),
           DownloadPhase::downloading(static_cast<int>(i + 1), n));
    if (outcome != FileDownloader::Outcome::alreadyPresent &&
        ((i + 1) % 5 == 0 || i + 1 == files.size()))
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " +
                    subdirectory + " files");
  }
  logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string ModelHub::fetchFile(const net::URL& from, const std::string& description,
                                int maxAttempts, double minBackoff,
                                const DownloadContext& context) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  return FileDownloader::fetchData(from, description, maxAttempts, minBackoff, std::nullopt,
                                   context);
}

// Makes one request with no retry of its own and hands back the response beside the body; the
// status is not looked at here.
std::pair<std::string, net::Response> ModelHub::fetchWithAuth(const net::URL& from,
                                                              const DownloadContext& context) {
  if (offlineMode())
    throw DownloadError::networkDisabled("fetchWithAuth(" + from.absoluteString() + ")");
  return session().data(HFClient::makeRequest(from), context.stop);
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
  std::error_code ec;
  fs::remove_all(directory / repo.folderName(), ec);  // nothing there is fine too
}

// Clears the default models directory and ~/.cache/aurelo. Models loaded into a directory of the
// caller's choice stay; clearCache() takes that directory as an argument.
void ModelHub::clearAllCaches() {
  std::error_code ec;
  fs::remove_all(defaultModelsDirectory(), ec);
  fs::remove_all(foundation::paths::homeDirectory() / ".cache" / "aurelo", ec);
  logger().info("All model caches cleared");
}

}  // namespace aurelo
