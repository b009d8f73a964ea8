/*
 * Runs the built agent's remove-data and uninstall commands as child processes and checks their
 * exit status, JSON report, the files left on disk and the calls recorded for outside tools. The
 * tests share a fixed list of eleven locations whose order ties together the paths, the flags for
 * what existed and the flags for what was removed. A typical test fills some locations, runs a
 * command, parses its standard output and compares both the report and the disk. Uninstall tests
 * build on the same helpers and add the installed application, its login item and the trash. Steps
 * that alter something outside the test's reach, such as an immutable flag, are undone right after
 * the command, before the checks.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "posix/process_info.h"
#include "support/other_device.h"
#include "support/wait_until.h"
#include "stenor/shell/lifecycle_test_support.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using foundation::JSONValue;
using foundation::parseJSON;

// Sets or clears the immutable flag, which even root cannot delete through;
// false when the file system does not offer it.
bool setImmutable(const fs::path& path, bool on) {
  // A read-only descriptor is enough, because the flags are changed by ioctl and not by writing to
  // the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that setting or clearing one bit keeps the others. If the
  // read fails, nothing is written.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // A refused write, for example without the privilege Linux asks for to change this flag, gives
  // false just like a file system that lacks it. Callers treat both as "cannot pin a file here".
  return done;
}

// Shared fixture for the removal tests. Its helpers agree on positions 0 to 10 of locations(), so
// a change to that list must be carried through fillSome(), expectLocations() and the numeric
// indexes in the tests.
class RemovalCommands : public testing::LifecycleTest {
 protected:
  // The agent these tests run: a link of the built one in a folder of the
  // test's own, so that the agent services it stops are only those started
  // from that link, never the agents other tests run at the same time.
  fs::path agentBuild() const { return root() / "agent-build"; }
  // Makes the test's own agent on first use and returns the same path afterwards. A hard link
  // cannot cross file systems, so its error is caught in a code and a copy is made instead; a
  // failing copy throws.
  fs::path ownStenor() const {
    const fs::path agent = agentBuild() / "bin" / "stenor";
    if (!fs::exists(agent)) {
      fs::create_directories(agent.parent_path());
      std::error_code ec;
      fs::create_hard_link(builtStenor(), agent, ec);
      if (ec) fs::copy_file(builtStenor(), agent);
    }
    return agent;
  }
  // Runs a command with the test's own agent. Tests of an installed application call stenor() with
  // that application's agent instead.
  support::ChildResult removal(std::vector<std::string> words) { return stenor(std::move(words), ownStenor()); }

  // The signal that ended `child`; bounded, so an agent left running fails
  // the test instead of hanging it.
  static int endingSignal(support::Child& child) {
    support::waitUntil([&] { return !posix::isProcessAlive(child.pid()); });
    // Reached with a live process just when the wait ran out. The kill lets wait() return, and the
    // signal is then SIGKILL, so a caller expecting SIGTERM fails.
    if (posix::isProcessAlive(child.pid())) ::kill(child.pid(), SIGKILL);
    return child.wait().signal;
  }

  // A stand-in agent service: a shell whose command line reads `argv0`
  // "serve", blocked opening a FIFO nobody writes.
  std::unique_ptr<support::Child> standInAgent(const std::string& argv0) {
    // The shell is given "serve" as the script to run, so a file of that name has to exist in the
    // folder it starts in. That keeps the command line at exactly two words, argv0 and "serve".
    const fs::path folder = root() / "service";
    fs::create_directories(folder);
    if (!fs::exists(folder / "never")) {
      EXPECT_EQ(::mkfifo((folder / "never").c_str(), 0600), 0);
    }
    // Opening a FIFO for reading blocks until a writer appears, so the shell stays alive until a
    // signal ends it.
    support::writeText(folder / "serve", "read line < \"" + (folder / "never").string() + "\"\n");
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just around the start
    // of the child and put back at once. Without the change the shell would not find the relative
    // name "serve".
    fs::current_path(folder);
    auto agent = std::make_unique<support::Child>(std::vector<std::string>{argv0, "serve"},
                                                  support::Environment{}, "/bin/sh");
    fs::current_path(previous);
    return agent;
  }

  // The places the commands are expected to report, in the order they report them. Tests pick
  // entries by index: 0 is the main data folder, 2 the state folder, 6 the entry under
  // HTTPStorages, 9 and 10 the two preference files.
  std::vector<fs::path> locations() const {
    const fs::path data = dataHome(), state = root() / "state", cache = root() / "cache",
                   prefs = configHome() / "Preferences";
    return {data / "Vantle",
            data / "vantle-desktop",
            state / "Vantle",
            cache / "io.quorb.vantle.desktop",
            cache / "io.quorb.vantle.stenor",
            cache / "vantle-desktop",
            data / "HTTPStorages/io.quorb.vantle.desktop",
            data / "WebKit/io.quorb.vantle.desktop",
            data / "Saved Application State/io.quorb.vantle.desktop.savedState",
            prefs / "io.quorb.vantle.desktop.plist",
            prefs / "io.quorb.vantle.stenor.plist"};
  }

  // Fills some of the locations; returns which.
  std::vector<bool> fillSome() {
    // Writes to entries 0, 2, 4 and 9, which are two folders with content and two plain files, so
    // both kinds of deletion are exercised. The flags returned below must name the same four
    // positions.
    const std::vector<fs::path> all = locations();
    support::writeText(all[0] / "Stenor/status/current.json", "{}");
    support::writeText(all[2] / "stenor.out.log", "log");
    support::writeText(all[4], "a plain file where a folder is usual");
    support::writeText(all[9], "prefs");
    return {true, false, true, false, true, false, false, false, false, true, false};
  }

  // Compares the report with three lists that run in parallel by index. A failed ASSERT leaves
  // this helper but not the test that called it.
  static void expectLocations(const JSONValue& report, const std::vector<fs::path>& paths,
                              const std::vector<bool>& existed, const std::vector<bool>& removed) {
    const auto& list = *report.member("locations")->asArray();
    // Has to be fatal: the loop indexes paths, existed and removed by the report's length, so a
    // longer report would read past their ends.
    ASSERT_EQ(list.size(), 11u);
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(paths[i].string());
      EXPECT_EQ(*list[i].member("path")->asString(), paths[i].string());
      EXPECT_EQ(*list[i].member("existed")->asBool(), existed[i]);
      EXPECT_EQ(*list[i].member("removed")->asBool(), removed[i]);
    }
  }

  // Replaces one outside tool by a shell script for this test. The variable's name comes from the
  // tool's: "defaults" gives VANTLE_TOOL_DEFAULTS.
  void scriptTool(const std::string& name, const std::string& body) {
    const fs::path script = root() / "tools" / name;
    support::writeText(script, "#!/bin/sh\n" + body);
    // A freshly written text file is not executable, and the script has to be run as a program.
    fs::permissions(script, fs::perms::owner_all);
    std::string upper;
    for (char c : name) upper.push_back(static_cast<char>(std::toupper(c)));
    tempHome.setEnv("VANTLE_TOOL_" + upper, script.string());
  }
};

// Checks the dry run from both sides: the report says what exists and that nothing was removed,
// and the disk and the tool logs show that nothing was touched.
TEST_F(RemovalCommands, ADryRunListsEveryLocationAndChangesNothing) {
  const std::vector<bool> existed = fillSome();
  support::writeText(legacyPlist(), "legacy");
  const auto run = removal({"remove-data", "--dry-run"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), true);
  EXPECT_EQ(*report.member("dryRun")->asBool(), true);
  EXPECT_TRUE(report.member("stoppedAgents")->asArray()->empty());
  EXPECT_TRUE(report.member("failures")->asArray()->empty());
  expectLocations(report, locations(), existed, std::vector<bool>(11, false));
  // Comparing with the flags instead of expecting presence also catches a dry run that creates one
  // of the missing locations.
  for (size_t i = 0; i < existed.size(); ++i) EXPECT_EQ(fs::exists(locations()[i]), existed[i]);
  EXPECT_TRUE(fs::exists(legacyPlist()));
  for (const char* tool : {"defaults", "launchctl", "systemctl"})
    EXPECT_TRUE(toolCalls(tool).empty()) << tool;
}

// Covers a link in two positions, inside a location and as the location itself. In both cases the
// link must go while the folder it points to keeps its content.
TEST_F(RemovalCommands, RemovalDeletesTheLocationsWithoutFollowingLinks) {
  const std::vector<bool> existed = fillSome();
  const fs::path outside = root() / "outside";
  support::writeText(outside / "keep.txt", "not ours");
  fs::create_directory_symlink(outside, locations()[0] / "linked-folder");
  fs::create_directories(dataHome() / "HTTPStorages");
  fs::create_directory_symlink(outside, locations()[6]);  // the location itself is a link
  // The link made at entry 6 counts as existing, so it is added to what fillSome() reported.
  std::vector<bool> present = existed;
  present[6] = true;
  support::writeText(legacyPlist(), "legacy");

  // The extra word also pins down that an unknown option is ignored: the run still succeeds and is
  // not a dry run.
  const auto run = removal({"remove-data", "--unknown-word"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), true);
  EXPECT_EQ(*report.member("dryRun")->asBool(), false);
  expectLocations(report, locations(), present, present);
  // symlink_status looks at the entry itself, so a link left behind is noticed even if its target
  // were gone.
  for (const fs::path& path : locations())
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(support::readText(outside / "keep.txt"), "not ours");
  EXPECT_FALSE(fs::exists(legacyPlist()));
  EXPECT_EQ(toolCalls("systemctl"),
            std::vector<std::string>{"--user disable --now io.quorb.vantle.stenor.service"});
  // Of the two preference files just entry 9 was filled, so a single delete is expected, for the
  // desktop identifier.
  EXPECT_EQ(toolCalls("defaults"), std::vector<std::string>{"delete io.quorb.vantle.desktop"});
}

// Here the link is a parent of the location, so deleting by path would reach into a foreign
// folder. The location must be reported as existing but not removed, and the run must fail.
TEST_F(RemovalCommands, ALocationBehindALinkedFolderIsLeftAloneAndReported) {
  struct Row {
    size_t location;  // index in locations()
    fs::path linkedFolder;
  };
  const Row rows[] = {{6, dataHome() / "HTTPStorages"}, {10, configHome() / "Preferences"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.linkedFolder.string());
    const fs::path outside = root() / ("outside-" + row.linkedFolder.filename().string());
    // The foreign entry bears the location's own last name, so the location resolves to it through
    // the link. For entry 6, HTTPStorages/io.quorb.vantle.desktop leads to
    // outside-HTTPStorages/io.quorb.vantle.desktop.
    const fs::path target = outside / locations()[row.location].filename();
    support::writeText(target / "keep.txt", "not ours to delete");
    fs::create_directories(row.linkedFolder.parent_path());
    fs::create_directory_symlink(outside, row.linkedFolder);
    // Clears the log of the previous round so the check below speaks for this row alone. Removing
    // a file that is not there is no error.
    fs::remove(root() / "defaults.log");

    const auto run = removal({"remove-data"});
    EXPECT_EQ(run.exitStatus, 1) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    std::vector<bool> present(11, false);
    present[row.location] = true;
    expectLocations(report, locations(), present, std::vector<bool>(11, false));
    const auto& failures = *report.member("failures")->asArray();
    ASSERT_EQ(failures.size(), 1u) << run.standardOutput;
    EXPECT_EQ(*failures[0].asString(), locations()[row.location].string() +
                                           ": a folder above it is a symbolic link, which is not followed");
    EXPECT_EQ(support::readText(target / "keep.txt"), "not ours to delete");
    EXPECT_TRUE(toolCalls("defaults").empty());
    // Removes the link and not its target. If it stayed, entry 6 would exist in the second round
    // too and break the expectation of a single present location.
    fs::remove(row.linkedFolder);
  }
}

TEST_F(RemovalCommands, APreferenceFileThePreferenceToolRemovedCountsAsRemoved) {
  const fs::path prefs = configHome() / "Preferences";
  support::writeText(prefs / "io.quorb.vantle.stenor.plist", "prefs");
  // The tool is called as "delete <identifier>", so $2 is the identifier and the script deletes
  // the matching plist. The file is then already gone when the command comes to it, which must
  // still count as removed.
  scriptTool("defaults", "rm -f \"" + prefs.string() + "/$2.plist\"\n");
  const auto run = removal({"remove-data"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  // The last location is entry 10, the one preference file this test wrote.
  const JSONValue& last = report.member("locations")->asArray()->back();
  EXPECT_EQ(*last.member("existed")->asBool(), true);
  EXPECT_EQ(*last.member("removed")->asBool(), true);
}

// Pins a file inside entry 0, the first location, so that the later ones show whether removal
// carries on after a failure.
TEST_F(RemovalCommands, ALocationThatCannotBeDeletedIsAFailureAndTheRestGoOn) {
  const std::vector<bool> existed = fillSome();
  const fs::path stuck = locations()[0] / "stuck.txt";
  support::writeText(stuck, "immutable");
  if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable files on this file system";
  const auto run = removal({"remove-data"});
  // Cleared before any check, since an immutable file would also defeat the deletion of the test's
  // own folder.
  setImmutable(stuck, false);
  EXPECT_EQ(run.exitStatus, 1);
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), false);
  // Same as what existed except for entry 0: entries 2, 4 and 9 must be gone, entry 0 must be
  // reported as still there.
  std::vector<bool> removed = existed;
  removed[0] = false;
  expectLocations(report, locations(), existed, removed);
  const auto& failures = *report.member("failures")->asArray();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].asString(), locations()[0].string() + ": Operation not permitted");
  EXPECT_FALSE(fs::exists(locations()[2]));
}

TEST_F(RemovalCommands, OnlyThisUsersAgentServicesAreStopped) {
  // An agent service named by its full path, one started through PATH (the
  // file it runs is the agent, its first word only "stenor"), and a
  // bystander that is no agent.
  const auto agent = standInAgent(ownStenor().string());
  // The child's first word is "stenor" while the file executed is ownStenor(), which is how a
  // program found through PATH looks. It has to be recognised by its executable, not by its
  // command line.
  support::Child throughPath({"stenor", "serve", "--socket", (root() / "agent.sock").string()},
                             {{"VANTLE_STENOR_DISABLE_UI", "1"}}, ownStenor());
  // The socket file shows that the agent has got as far as serving. Removing data earlier could
  // meet a process that is still starting.
  support::waitUntil([&] { return fs::exists(root() / "agent.sock"); });
  const auto bystander = standInAgent("/bin/sh");

  const auto run = removal({"remove-data"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  std::vector<std::int64_t> stopped;
  for (const auto& pid : *report.member("stoppedAgents")->asArray()) stopped.push_back(*pid.asInt());
  std::vector<std::int64_t> expected{agent->pid(), throughPath.pid()};
  // The process numbers are sorted here but the reported ones are not, so the test also requires
  // the report to list them in ascending order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stopped, expected) << run.standardOutput;
  EXPECT_EQ(endingSignal(*agent), SIGTERM);
  EXPECT_EQ(endingSignal(throughPath), SIGTERM);
  EXPECT_TRUE(posix::isProcessAlive(bystander->pid()));
  ::kill(bystander->pid(), SIGKILL);
  // Collects the killed bystander so that it does not remain as a zombie.
  bystander->wait();
}

// Adds the trash to the removal fixture. Tests that run removal() use a development build; those
// that call installApp() run the agent inside an application folder.
class UninstallCommand : public RemovalCommands {
 protected:
  fs::path trashedApp() const { return dataHome() / "Trash" / "files" / "Vantle.app"; }
};

// Two rounds differ in the exit status of the fake tccutil. With 0 the identifier is listed as
// reset; with 1 the list is empty, yet the uninstall still succeeds.
TEST_F(UninstallCommand, ADevelopmentBuildCleansUpTheLegacyAgentAndResetsPermissions) {
  struct Row {
    int tccutilStatus;
    std::vector<std::string> permissionsReset;
  };
  for (const Row& row : {Row{0, {"io.quorb.vantle.desktop"}}, Row{1, {}}}) {
    SCOPED_TRACE(row.tccutilStatus);
    // Both files are written again in each round because the run before deleted them.
    support::writeText(legacyPlist(), "legacy");
    support::writeText(unitFile(), "[Service]\nExecStart=/bin/true\n");
    tempHome.setEnv("FAKE_TCCUTIL_STATUS", std::to_string(row.tccutilStatus));
    // This log starts afresh each round, whereas the systemctl log is kept. That is why the check
    // after the loop expects the same two calls twice.
    fs::remove(root() / "tccutil.log");
    // Agents are stopped even without --remove-data.
    const auto agent = standInAgent(ownStenor().string());
    const auto run = removal({"uninstall", "--force"});
    EXPECT_EQ(endingSignal(*agent), SIGTERM);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), true);
    EXPECT_EQ(*report.member("dryRun")->asBool(), false);
    const JSONValue* login = report.member("loginItem");
    EXPECT_EQ(*login->member("ok")->asBool(), true);
    EXPECT_EQ(*login->member("action")->asString(), "unregister");
    EXPECT_EQ(*login->member("status")->asString(), "not-found");
    EXPECT_EQ(*login->member("message")->asString(),
              "Development build; removed any legacy LaunchAgent.");
    // The bundle path of a development build is the folder above "bin", which is agentBuild().
    EXPECT_EQ(*login->member("bundlePath")->asString(), agentBuild().string());
    EXPECT_EQ(*login->member("legacyLaunchAgent")->member("removed")->asBool(), true);
    std::vector<std::string> reset;
    for (const auto& id : *report.member("permissionsReset")->asArray())
      reset.push_back(*id.asString());
    EXPECT_EQ(reset, row.permissionsReset);
    EXPECT_EQ(report.member("data"), nullptr);
    EXPECT_EQ(report.member("trashedApp"), nullptr);
    EXPECT_EQ(toolCalls("tccutil"), std::vector<std::string>{"reset All io.quorb.vantle.desktop"});
    EXPECT_FALSE(fs::exists(legacyPlist()));
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_EQ(*login->member("legacyLaunchAgent")->member("bootedOut")->asBool(), true);
  }
  EXPECT_EQ(toolCalls("systemctl"),
            (std::vector<std::string>{"--user disable --now io.quorb.vantle.stenor.service",
                                      "--user daemon-reload",
                                      "--user disable --now io.quorb.vantle.stenor.service",
                                      "--user daemon-reload"}));
  EXPECT_TRUE(toolCalls("launchctl").empty());
}

// The --keep-app round has to come first: the second round moves the application away, along with
// the agent that both rounds run.
TEST_F(UninstallCommand, TheInstalledApplicationGoesToTheTrashUnlessKept) {
  const fs::path agent = installApp();
  struct Row {
    std::vector<std::string> words;
    bool trashed;
  };
  for (const Row& row : {Row{{"uninstall", "--keep-app"}, false}, Row{{"uninstall"}, true}}) {
    SCOPED_TRACE(row.trashed);
    // Written before each run so that both rounds begin with the login item enabled, whatever the
    // previous uninstall did to it.
    support::writeText(root() / "systemctl.state", "enabled\n");
    const auto run = stenor(row.words, agent);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), true);
    const JSONValue* login = report.member("loginItem");
    EXPECT_EQ(*login->member("status")->asString(), "not-registered");
    EXPECT_EQ(*login->member("message")->asString(), "Vantle does not start at login.");
    EXPECT_EQ(report.member("permissionsReset")->asArray()->size(), 1u);
    EXPECT_EQ(report.member("trashedApp") != nullptr, row.trashed);
    EXPECT_EQ(fs::exists(appFolder()), !row.trashed);
  }
  EXPECT_TRUE(fs::is_directory(trashedApp()));
  // The trash keeps an info file beside the moved folder, and its Path entry records where the
  // application came from so that it can be restored.
  const std::string info = support::readText(dataHome() / "Trash/info/Vantle.app.trashinfo");
  EXPECT_NE(info.find("Path=" + appFolder().string() + "\n"), std::string::npos) << info;
}

TEST_F(UninstallCommand, AnApplicationOnAnotherFileSystemGoesToTheTrash) {
  support::OtherDeviceFolder other(root());
  if (other.skipReason()) GTEST_SKIP() << *other.skipReason();
  // An absolute folder name puts the application there instead of under root().
  const fs::path agent = installApp("io.quorb.vantle.desktop", true, (other.path() / "Vantle.app").string());
  // The application lies on another device than the home folder, so it cannot be renamed into the
  // home trash. The test expects it in the trash of its own volume.
  const fs::path app = other.path() / "Vantle.app";
  const auto run = stenor({"uninstall"}, agent);
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), true) << run.standardOutput;
  ASSERT_NE(report.member("trashedApp"), nullptr) << run.standardOutput;
  const fs::path trashed = *report.member("trashedApp")->asString();
  EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
  EXPECT_TRUE(fs::is_regular_file(trashed / "bin" / "stenor"));
  EXPECT_EQ(trashed.parent_path(), other.volumeTrash() / "files");
  // The volume's trash is not the one below dataHome(), so the moved application and its info file
  // are deleted here. Errors are ignored because the checks are already done.
  std::error_code ec;
  fs::remove_all(trashed, ec);
  fs::remove(other.volumeTrash() / "info" / (trashed.filename().string() + ".trashinfo"), ec);
}

// Copied into the trash, since its volume has no trash we may use, an
// application folder holding a FIFO still goes: the FIFO stays where it was
// and the report names it among its failures.
TEST_F(UninstallCommand, AnApplicationCopiedToTheTrashLeavesOnlyItsSpecialFilesBehind) {
  support::OtherDeviceFolder other(root());
  if (other.skipReason()) GTEST_SKIP() << *other.skipReason();
  const fs::path agent = installApp("io.quorb.vantle.desktop", true, (other.path() / "Vantle.app").string());
  const fs::path app = other.path() / "Vantle.app";
  const fs::path fifo = app / "run" / "events.fifo";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  support::writeText(app / "run" / "notes.txt", "kept in the trash");
  std::error_code ec;
  // The test needs the volume's trash path free to block it, and must not touch a trash that is
  // already there.
  if (fs::exists(fs::symlink_status(other.volumeTrash(), ec)))
    GTEST_SKIP() << other.volumeTrash() << " exists: the application would be renamed into it, not copied";
  // A plain file at this path keeps a trash folder from being made on the volume. The application
  // then has to be copied to the home trash.
  support::writeText(other.volumeTrash(), "a plain file where the volume's trash goes");
  const auto run = stenor({"uninstall"}, agent);
  // Removed straight after the run, so a failing ASSERT further down cannot leave it on the
  // volume.
  fs::remove(other.volumeTrash());
  EXPECT_EQ(run.exitStatus, 1) << run.standardOutput << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  for (const char* member : {"ok", "dryRun", "loginItem", "permissionsReset", "failures", "trashedApp"})
    EXPECT_NE(report.member(member), nullptr) << member << " in " << run.standardOutput;
  EXPECT_EQ(*report.member("ok")->asBool(), false);
  std::vector<std::string> failures;
  for (const auto& failure : *report.member("failures")->asArray()) failures.push_back(*failure.asString());
  EXPECT_EQ(failures, std::vector<std::string>{"move to Trash: " + fifo.string() +
                                               " was left in place: it is not a file, folder or link"});
  ASSERT_NE(report.member("trashedApp"), nullptr) << run.standardOutput;
  const fs::path trashed = *report.member("trashedApp")->asString();
  // Shows that the home trash was used, even though the run as a whole counts as failed.
  EXPECT_EQ(trashed, trashedApp());
  EXPECT_TRUE(fs::is_regular_file(trashed / "bin" / "stenor"));
  EXPECT_EQ(support::readText(trashed / "run" / "notes.txt"), "kept in the trash");
  EXPECT_FALSE(fs::exists(fs::symlink_status(trashed / "run" / "events.fifo")));
  // Together with the next two checks this shows a move and not a mere copy: the FIFO remains,
  // while the regular files around it are gone from the source.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(fs::exists(app / "bin"));
  EXPECT_FALSE(fs::exists(app / "run" / "notes.txt"));
}

// Runs the dry run with and without --remove-data against one installation. The second round
// relies on the first having changed nothing.
TEST_F(UninstallCommand, ADryRunOnlyReports) {
  const fs::path agent = installApp();
  const std::vector<bool> existed = fillSome();
  support::writeText(root() / "systemctl.state", "enabled\n");
  support::writeText(legacyPlist(), "legacy");
  for (const bool removeData : {false, true}) {
    SCOPED_TRACE(removeData);
    std::vector<std::string> words{"uninstall", "--dry-run"};
    if (removeData) words.push_back("--remove-data");
    const auto run = stenor(words, agent);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), true);
    EXPECT_EQ(*report.member("dryRun")->asBool(), true);
    const JSONValue* login = report.member("loginItem");
    // A dry run asks for the login item's status instead of unregistering it, so the item is still
    // reported as enabled.
    EXPECT_EQ(*login->member("action")->asString(), "status");
    EXPECT_EQ(*login->member("status")->asString(), "enabled");
    EXPECT_EQ(login->member("legacyLaunchAgent"), nullptr);
    EXPECT_TRUE(report.member("permissionsReset")->asArray()->empty());
    EXPECT_EQ(report.member("trashedApp"), nullptr);
    EXPECT_EQ(report.member("data") != nullptr, removeData);
    if (removeData) {
      EXPECT_EQ(*report.member("data")->member("dryRun")->asBool(), true);
      // The report of the data removal is nested under "data" and has the same shape as that of
      // remove-data, so the same helper checks it.
      expectLocations(*report.member("data"), locations(), existed, std::vector<bool>(11, false));
    }
  }
  EXPECT_TRUE(fs::exists(appFolder()));
  EXPECT_TRUE(fs::exists(legacyPlist()));
  for (size_t i = 0; i < existed.size(); ++i) EXPECT_EQ(fs::exists(locations()[i]), existed[i]);
  for (const char* tool : {"tccutil", "launchctl", "defaults"})
    EXPECT_TRUE(toolCalls(tool).empty()) << tool;
}

// Makes the login item, the data removal and the move to the trash fail in one run, and checks
// that the failures are listed in the order the steps ran.
TEST_F(UninstallCommand, FailuresOfEachStepAreCollected) {
  const fs::path agent = installApp();
  fillSome();
  const fs::path stuck = locations()[0] / "stuck.txt";
  support::writeText(stuck, "immutable");
  // Where files cannot be pinned the test goes on without that failure instead of being skipped.
  const bool canPin = setImmutable(stuck, true);
  support::writeText(root() / "systemctl.state", "enabled\n");
  tempHome.setEnv("FAKE_SYSTEMCTL_REFUSE", "disable");
  // A plain file where the trash folder goes.
  support::writeText(dataHome() / "Trash", "not a folder");
  const auto run = stenor({"uninstall", "--remove-data"}, agent);
  if (canPin) setImmutable(stuck, false);
  EXPECT_EQ(run.exitStatus, 1);
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), false);
  std::vector<std::string> failures;
  for (const auto& failure : *report.member("failures")->asArray())
    failures.push_back(*failure.asString());
  std::vector<std::string> expected{
      "login item: The login item could not be unregistered: Failed to disable unit: Access denied",
      // remove-data asks for the unregistration once more and is refused again
      "login item: The login item could not be unregistered: Failed to disable unit: Access "
      "denied"};
  if (canPin)
    expected.insert(expected.begin() + 1, locations()[0].string() + ": Operation not permitted");
  // The expected list leaves out the trash failure, checked separately below. With a pinned file
  // that makes 3 + 1 = 4 entries, without it 2 + 1 = 3. The check is fatal because the loop
  // indexes failures.
  ASSERT_EQ(failures.size(), expected.size() + 1) << run.standardOutput;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(failures[i], expected[i]);
  // rfind with position 0 can match just at the start, so this tests for a prefix. The rest of the
  // message is checked only for the system's error text.
  EXPECT_EQ(failures.back().rfind("move to Trash: ", 0), 0u) << failures.back();
  EXPECT_NE(failures.back().find("Not a directory"), std::string::npos) << failures.back();
  EXPECT_TRUE(fs::exists(appFolder()));
  EXPECT_EQ(report.member("trashedApp"), nullptr);
}

}  // namespace
}  // namespace stenor
