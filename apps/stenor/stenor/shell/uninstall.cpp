/*
 * Deletes the product's per-user data, ends its running agent services and removes the installed
 * application, gathering failures as texts instead of stopping at the first. uninstall settles the
 * login item, then calls removeData or just stopRunningAgents, and finishes with the permissions
 * and the application bundle; removeData also runs alone through runRemoveDataCommand.
 * removeVantleData walks the table from dataLocations: openHoldingFolder yields a descriptor for
 * the folder around a location, and removeEntry and emptyFolder work by name relative to such
 * descriptors. Agents have to be stopped before their data is deleted. A dry run deletes nothing
 * and signals no process.
 */
#include "stenor/shell/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/tool_table.h"
#include "foundation/unique_fd.h"
#include "posix/process_info.h"
#include "service/trash.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/tool_runner.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/login_item.h"

namespace stenor {

namespace {

using foundation::UniqueFd;

// Removes every entry of the open folder `dir`, depth first. Returns 0 or
// the first errno met.
int emptyFolder(int dir) {
  // closedir also closes the descriptor its stream was built on, so the stream gets a duplicate
  // and `dir` stays open for the unlinkat calls below. Ownership passes to the stream only once
  // fdopendir has succeeded.
  UniqueFd listing(::dup(dir));
  if (!listing) return errno;
  DIR* stream = ::fdopendir(listing.get());
  if (!stream) return errno;
  (void)listing.release();
  int failure = 0;
  // The names are read in full before anything is deleted, because removing entries during readdir
  // leaves it open which of the rest are still returned.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    // Unlinking is tried first, so files and links go without being opened. Linux answers EISDIR
    // for a folder and POSIX allows EPERM; other errors are recorded and the loop goes on, so one
    // stubborn entry does not keep its siblings. An entry that has already vanished counts as
    // removed.
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (errno == ENOENT) continue;
      if (!failure) failure = errno;
      continue;
    }
    UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      // ENOTDIR or ELOOP here means the entry is no folder after all, so the unlink's EPERM was a
      // real refusal and is what gets reported. It also keeps ELOOP free for the meaning
      // removeVantleData gives it, a linked folder above the location.
      if (!failure) failure = errno == ENOTDIR || errno == ELOOP ? EPERM : errno;
      continue;
    }
    if (int err = emptyFolder(child.get()); err && !failure) failure = err;
    // After a partly failed emptying this fails too, typically with ENOTEMPTY, but the earlier and
    // more telling error is kept.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failure)
      failure = errno;
  }
  return failure;
}

// Deletes the entry `name` of the open folder `parent`; a link is removed,
// never followed. Returns 0 or the errno.
int removeEntry(int parent, const std::string& name) {
  // An entry that is already gone is a success. A folder that could not be emptied completely is
  // left standing, with the first error from inside it as the result.
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  if (int err = emptyFolder(dir.get())) return err;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// lstat looks at the link itself, so a dangling link still counts as something to delete. A path
// that cannot be examined counts as absent.
bool somethingAt(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One data location: a folder the user's settings name (followed as they
// name it, links included) and our path below it.
struct DataLocation {
  fs::path base;
  fs::path below;
  fs::path path() const { return base / below; }
};

// The split decides which links are followed: `base` is opened through links, while the folders
// inside `below` are not. Entries with a slash in `below` sit in folders shared with other
// programs, and only their last part is deleted.
std::vector<DataLocation> dataLocations(const fs::path& home) {
  const fs::path data = userFolder(home, "XDG_DATA_HOME", ".local/share");
  const fs::path logs = userFolder(home, "XDG_STATE_HOME", ".local/state");
  const fs::path caches = userFolder(home, "XDG_CACHE_HOME", ".cache");
  const fs::path config = userFolder(home, "XDG_CONFIG_HOME", ".config");
  return {
      {data, "Vantle"},
      {data, "vantle-desktop"},
      {logs, "Vantle"},
      {caches, "io.quorb.vantle.desktop"},
      {caches, "io.quorb.vantle.stenor"},
      {caches, "vantle-desktop"},
      {data, "HTTPStorages/io.quorb.vantle.desktop"},
      {data, "WebKit/io.quorb.vantle.desktop"},
      {data, "Saved Application State/io.quorb.vantle.desktop.savedState"},
      {config, "Preferences/io.quorb.vantle.desktop.plist"},
      {config, "Preferences/io.quorb.vantle.stenor.plist"},
  };
}

// The folder that holds `location`, opened from its base down without
// following a link on the way: a shared folder such as HTTPStorages that
// links elsewhere leads out of our data. Invalid, with errno set (ELOOP for
// a link), when it cannot be opened so.
UniqueFd openHoldingFolder(const DataLocation& location) {
  UniqueFd folder(::open(location.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // For "WebKit/io.quorb.vantle.desktop" this opens "WebKit" below the base; for a single name
  // such as "Vantle" the parent path is empty and the base itself is returned.
  for (const fs::path& part : location.below.parent_path()) {
    if (!folder) break;
    struct stat st;
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR on Linux, which would
    // not tell a link from a plain file, so links are looked for first. O_NOFOLLOW still guards
    // against one put there after the check.
    if (::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return UniqueFd();
    }
    folder = UniqueFd(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

// The kernel ends each argument with a NUL. "stenor\0serve\0" is 13 characters: the words end at 6
// and 12, and `begin` then reaches 13, so the last NUL adds no empty word. The result is empty
// when the file cannot be read, as when the process has just ended, and for kernel threads.
std::vector<std::string> commandLineOf(pid_t pid) {
  std::vector<std::string> words;
  std::string text;
  try {
    text = foundation::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return words;
  }
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return words;
}

// An agent service of this user: its second word is "serve" and the file it
// runs is `executable`, as the kernel names it (one started through PATH
// shows only "stenor" as its first word) or as its first word gives it. A
// binary replaced on disk since the start reads "... (deleted)" and still
// counts.
bool isOurAgentService(pid_t pid, const std::string& executable) {
  struct stat st;
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid())
    return false;
  const std::vector<std::string> words = commandLineOf(pid);
  // The size check comes first because both words are indexed below.
  if (words.size() < 2 || words[1] != "serve") return false;
  if (words[0] == executable) return true;
  const auto exe = posix::programPath(pid);
  return exe && *exe == executable;
}

// The agent services of this user running `executable`, this process
// excepted, by ascending process id.
std::vector<pid_t> runningAgentServices(const std::string& executable) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  // Failures to list /proc end the loop quietly with what was found so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "1234" passes, "self" does not parse, and "12a" leaves a
    // rest. This process is left out, since it may run the same executable and must not signal
    // itself.
    if (parsed != std::errc() || rest != name.data() + name.size() || pid <= 0 || pid == self) continue;
    if (isOurAgentService(pid, executable)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The tool's result is dropped, because removeVantleData deletes the preference file itself right
// afterwards and reports on that.
void runPreferenceTool(const std::string& domain) {
  (void)runTool(foundation::toolPath("defaults").string(), {"delete", domain});
}

}  // namespace

std::vector<fs::path> vantleDataLocations(const fs::path& home) {
  std::vector<fs::path> paths;
  for (const DataLocation& location : dataLocations(home)) paths.push_back(location.path());
  return paths;
}

RemoveDataReport removeVantleData(
    const fs::path& home, bool dryRun,
    const std::function<void(const std::string&)>& deletePreferences) {
  RemoveDataReport report;
  report.dryRun = dryRun;
  for (const DataLocation& data : dataLocations(home)) {
    const fs::path path = data.path();
    // Each location gets an entry in the report, also when nothing is there; a missing one is no
    // failure.
    RemovedDataLocation location{.path = path.string(), .existed = somethingAt(path)};
    if (location.existed && !dryRun) {
      const UniqueFd folder = openHoldingFolder(data);
      int err = folder ? 0 : errno;
      if (folder) {
        // The domain is the file name without its last extension: "io.quorb.vantle.desktop.plist"
        // gives "io.quorb.vantle.desktop". The callback runs only once the holding folder has been
        // opened, so nothing is asked of it for a location behind a link.
        if (path.extension() == ".plist" && path.parent_path().filename() == "Preferences")
          deletePreferences(path.stem().string());
        err = removeEntry(folder.get(), path.filename().string());
      }
      if (err == 0) {
        location.removed = true;
      } else if (err == ELOOP) {
        report.failures.push_back(path.string() + ": a folder above it is a symbolic link, which is not followed");
      } else {
        report.failures.push_back(path.string() + ": " + std::strerror(err));
      }
    }
    report.locations.push_back(location);
  }
  report.ok = report.failures.empty();
  return report;
}

std::vector<std::int32_t> stopRunningAgents(const std::string& executable) {
  std::vector<std::int32_t> signalled;
  // A process that ended since the scan, or that may not be signalled, is left out of the result
  // and not waited for.
  for (const pid_t pid : runningAgentServices(executable))
    if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
  // 40 checks 50 ms apart make the two seconds. With nothing signalled the first check leaves at
  // once. An id in the result means the signal was sent, not that the process has ended.
  for (int check = 0; check < 40; ++check) {
    bool anyAlive = false;
    for (std::int32_t pid : signalled) anyAlive = anyAlive || posix::isProcessAlive(pid);
    if (!anyAlive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return signalled;
}

std::pair<RemoveDataReport, std::optional<LoginItemReport>> removeData(
    const RemoveDataArguments& arguments, const fs::path& home) {
  // The dry run leaves before the login item and the agents are touched.
  if (arguments.dryRun) return {removeVantleData(home, true, runPreferenceTool), std::nullopt};
  std::optional<LoginItemReport> loginReport;
  if (installedVantleApp())
    loginReport = loginItem(LoginItemArguments{.action = LoginItemAction::unregister}, home);
  else
    (void)removeLegacyLaunchAgent(home, false);
  // The agents go first because emptyFolder works from a list of names taken beforehand: a file
  // written meanwhile would make the folder's removal fail.
  const std::vector<std::int32_t> stopped = stopRunningAgents(currentExecutablePath());
  RemoveDataReport report = removeVantleData(home, false, runPreferenceTool);
  report.stoppedAgents = stopped;
  // removeVantleData has already set `ok` from its own failures, so a failure added here must
  // clear it again.
  if (loginReport && !loginReport->ok) {
    report.failures.push_back("login item: " + loginReport->message);
    report.ok = false;
  }
  return {report, loginReport};
}

void runRemoveDataCommand(bool dryRun) {
  const RemoveDataReport report =
      removeData(RemoveDataArguments{.dryRun = dryRun}, foundation::paths::homeDirectory()).first;
  // The report is printed before the exit status is decided, so a failed run still delivers its
  // details.
  printJSON(toJSON(report));
  std::fflush(stdout);
  if (!report.ok) std::exit(1);
}

UninstallReport uninstall(const UninstallArguments& arguments, const fs::path& home) {
  UninstallReport report;
  report.dryRun = arguments.dryRun;
  // Looked up once, before any step changes the machine; the answer decides both the login item's
  // handling and whether there is a bundle to move.
  const std::optional<fs::path> app = installedVantleApp();

  if (arguments.dryRun) {
    report.loginItem = loginItem(LoginItemArguments{.action = LoginItemAction::status}, home);
  } else if (app) {
    report.loginItem = loginItem(LoginItemArguments{.action = LoginItemAction::unregister}, home);
    if (!report.loginItem.ok) report.failures.push_back("login item: " + report.loginItem.message);
  } else {
    LegacyLaunchAgentResult legacy = removeLegacyLaunchAgent(home, false);
    report.loginItem = LoginItemReport{
        .ok = true,
        .action = "unregister",
        .status = "not-found",
        .message = "Development build; removed any legacy LaunchAgent.",
        .bundlePath = mainBundlePath(),
        .legacyLaunchAgent = std::nullopt,
    };
    if (!legacy.found || legacy.removed) report.loginItem.legacyLaunchAgent = legacy;
  }

  // removeData stops the agents itself, so the direct call below serves an uninstall that keeps
  // the data. Its failures are copied up because `ok` is worked out from this report's list alone.
  if (arguments.removeData) {
    report.data = removeData(RemoveDataArguments{.dryRun = arguments.dryRun}, home).first;
    report.failures.insert(report.failures.end(), report.data->failures.begin(),
                           report.data->failures.end());
  } else if (!arguments.dryRun) {
    (void)stopRunningAgents(currentExecutablePath());
  }

  if (!arguments.dryRun) {
    const ToolResult reset = runTool(foundation::toolPath("tccutil").string(),
                                     {"reset", "All", kDesktopBundleIdentifier});
    // The identifier is listed only after exit status 0, so the list names what was really reset.
    if (reset.status == 0) report.permissionsReset.push_back(kDesktopBundleIdentifier);
  }

  // The bundle goes last: removeData calls installedVantleApp again to choose how to turn off the
  // login item, and must still find it.
  if (app && !arguments.keepApp && !arguments.dryRun) {
    try {
      const service::TrashedItem trashed = service::moveToTrashKeepingSpecialFiles(*app);
      report.trashedApp = trashed.path.string();
      // A copy into the trash skips FIFOs, sockets and devices: the user
      // finds them where they were, named here.
      for (const fs::path& left : trashed.leftInPlace)
        report.failures.push_back("move to Trash: " + left.string() +
                                  " was left in place: it is not a file, folder or link");
    } catch (const foundation::Error& e) {
      report.failures.push_back("move to Trash: " + e.description());
    }
  }

  report.ok = report.failures.empty();
  return report;
}

}  // namespace stenor
