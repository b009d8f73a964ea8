/*
 * Runs the built stenor binary as a child process and checks what a caller can observe: exit
 * status, the exact words on both output streams, files left behind and the logged status events.
 * Each test works in a temporary home, and the fixture supplies the run helper and the reader of
 * the event log. The later tests put the commands in hostile surroundings, such as a read-only or
 * full disk and status folder entries that would block a reader. Error texts are compared word for
 * word, so rewording a message in the program means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "foundation/json.h"
#include "stenor/store/local_store.h"
#include "support/child_process.h"
#include "support/private_mount.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// Runs within one test share the status folder, so their events pile up in one log unless the test
// clears the folder.
class OneShotCommands : public support::TempHomeTest {
 protected:
  // The words are taken by value because the binary's path is put in front of them; the caller's
  // list stays as it was.
  support::ChildResult stenor(std::vector<std::string> words) {
    words.insert(words.begin(), (support::binaryDirectory() / "stenor").string());
    return support::runChild(words);
  }
  fs::path statusDir() const { return tempHome.root() / "status"; }
  // "stage: message" of every logged event, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    // Only text ended by a newline counts as an event, so an unfinished last line is left out. For
    // "{a}\n{b}\n" the first pass has begin 0 and end 3, the second begin 4 and end 7; then begin
    // is 8, nothing is found and the loop ends.
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const auto event = foundation::parseJSON(log.substr(begin, end - begin));
      out.push_back(*event.member("stage")->asString() + ": " + *event.member("message")->asString());
    }
    return out;
  }
};

TEST_F(OneShotCommands, AgentStatusPrintsTheStatusDocumentAndEmitsReady) {
  const auto run = stenor({"agent-status", "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const auto status = foundation::parseJSON(run.standardOutput);
  for (const char* key : {"accessibilityTrusted", "agentState", "capabilities", "captureState",
                          "microphonePermission", "requiredNativeMethods", "schemaVersion", "trayState"})
    EXPECT_TRUE(status.member(key)) << key;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // pins the layout as well: two spaces of indent, this key first and a space before the colon.
  EXPECT_EQ(run.standardOutput.rfind("{\n  \"accessibilityTrusted\" : ", 0), 0u) << run.standardOutput;
  EXPECT_EQ(events(), std::vector<std::string>{"agent-ready: Native agent boundary ready"});
}

TEST_F(OneShotCommands, SaveTextWritesTheEntryAndPrintsItsId) {
  const fs::path history = tempHome.root() / "history";
  const auto run = stenor({"save-text", "--text", "hello there", "--history-dir", history.string(), "--status-dir",
                           statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // Drops the newline printed after the id: output of 4 characters, "x-1\n", gives the 3
  // characters "x-1". The id alone must be enough to find the entry's file.
  const std::string id = run.standardOutput.substr(0, run.standardOutput.size() - 1);
  const auto entry = foundation::parseJSON(support::readText(history / (id + ".json")));
  EXPECT_EQ(*entry.member("text")->asString(), "hello there");
  EXPECT_EQ(*entry.member("kind")->asString(), "text");
  EXPECT_EQ(events(), std::vector<std::string>{"saved-text: Saved text to history"});

  // With no options at all the command still succeeds and prints an id.
  const auto bare = stenor({"save-text"});
  EXPECT_EQ(bare.exitStatus, 0);
  EXPECT_FALSE(bare.standardOutput.empty());
}

TEST_F(OneShotCommands, RecoverLastPrintsTheNewestDictationOrFails) {
  const fs::path db = tempHome.root() / "vantle.sqlite3";
  { LocalStore created(db); }  // an empty store
  // The store file exists by now, so this failure comes from its having no dictation and not from
  // a missing file.
  const auto empty = stenor({"recover-last", "--store-db", db.string(), "--status-dir", statusDir().string()});
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_EQ(empty.standardError, "stenor failed: no recoverable dictation was found\n");
  const std::string recovering = "recovering-last: Recovering latest dictation from local database";
  EXPECT_EQ(events(), std::vector<std::string>{recovering});

  {
    // The inner scope closes the store before the child process opens the same file.
    LocalStore store(db);
    // Raw and cleaned texts differ, so the output shows which of them is recovered: the cleaned
    // one.
    store.saveDictationSession("1-a", "/a.wav", "raw words", "Cleaned words.", std::nullopt, std::nullopt,
                               std::nullopt, "hotkey", "cleanup", std::nullopt, std::nullopt, std::nullopt);
  }
  const auto found = stenor({"recover-last", "--store-db", db.string(), "--status-dir", statusDir().string()});
  ASSERT_EQ(found.exitStatus, 0) << found.standardError;
  EXPECT_EQ(found.standardOutput, "Cleaned words.\n");
  // The log still holds the failed run's event, hence "recovering-last" twice before the one
  // success.
  EXPECT_EQ(events(), (std::vector<std::string>{recovering, recovering, "recovered-last: Recovered latest dictation"}));

  const auto missing = stenor({"recover-last"});
  EXPECT_EQ(missing.standardError, "stenor failed: missing required argument --store-db\n");
}

TEST_F(OneShotCommands, RecoverLastFromAMissingStoreCreatesNothing) {
  // The parent folder is missing too, so one check at the end shows that neither the database nor
  // the folders leading to it were made.
  const fs::path folder = tempHome.root() / "no such folder";
  const fs::path db = folder / "vantle.sqlite3";
  const auto run = stenor({"recover-last", "--store-db", db.string(), "--status-dir", statusDir().string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: open the store " + db.string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(OneShotCommands, AStoreThatIsAFolderIsNamedInTheError) {
  const fs::path folder = tempHome.root() / "a folder";
  fs::create_directories(folder);
  // The path exists, so the open gets past the missing-file error of the test above and fails
  // inside SQLite; the system's cause follows in brackets.
  const auto run = stenor({"recover-last", "--store-db", folder.string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: The file \u201c" + folder.string() +
                                   "\u201d couldn\u2019t be saved: unable to open database file (Is a directory)\n");
}

// On a read-only or full file system the error names the path the user
// gave and the system's cause: not our hidden lock or temporary file beside
// it, not the "No such file or directory" of SQLite's last try.
TEST_F(OneShotCommands, AReadOnlyOrFullDiskIsNamedWithThePathTheUserGave) {
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  const fs::path disk = tempHome.root() / "disk";
  fs::create_directories(disk);
  support::writeText(tempHome.root() / "clip.wav", "RIFF");
  const std::string stenorPath = (support::binaryDirectory() / "stenor").string();
  // The status folder and the audio clip lie outside the mounted disk, so the path under test is
  // the only one that the mount makes fail.
  const std::string status = statusDir().string();
  struct Row {
    const char* name;
    support::MountState state;
    std::vector<std::string> words;
    std::string error;  // the whole standard error, or its start when it ends in "/"
  } rows[] = {
      {"a transcript into a read-only folder", support::MountState::readOnly,
       {"transcribe", "--audio", (tempHome.root() / "clip.wav").string(), "--output", (disk / "t.txt").string(),
        "--command", "printf hi > {output}", "--status-dir", status},
       "stenor failed: write " + (disk / "t.txt").string() + ": Read-only file system\n"},
      // The tool's write and its log both fail there: the cause is found
      // from the disk itself.
      {"a transcript onto a full disk", support::MountState::full,
       {"transcribe", "--audio", (tempHome.root() / "clip.wav").string(), "--output", (disk / "t.txt").string(),
        "--command", "printf hi > {output}", "--status-dir", status},
       "stenor failed: socket failed: transcription command failed with status 1: the disk holding " +
           (disk / "t.txt").string() + " is full\n"},
      {"a cleaned text onto a full disk", support::MountState::full,
       {"dictate-once", "--no-copy", "--audio", (tempHome.root() / "clip.wav").string(), "--transcript-output",
        (tempHome.root() / "t.txt").string(), "--command", "printf hi > {output}", "--cleaned-output",
        (disk / "c.txt").string(), "--cleanup-command", "printf Hi. 2>/dev/null > {output}", "--status-dir", status},
       "stenor failed: cleanup command failed with status 1: the disk holding " + (disk / "c.txt").string() +
           " is full\n"},
      {"a history entry into a full folder", support::MountState::full,
       {"save-text", "--text", "hello", "--history-dir", disk.string(), "--status-dir", status},
       "stenor failed: write " + disk.string() + "/"},
      {"a new store on a read-only file system", support::MountState::readOnly,
       {"serve", "--once", "--socket", (tempHome.root() / "run" / "agent.sock").string(), "--store-db",
        (disk / "vantle.sqlite3").string(), "--status-dir", status},
       "stenor failed: The file \u201c" + (disk / "vantle.sqlite3").string() +
           "\u201d couldn\u2019t be saved: unable to open database file (Read-only file system)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv{stenorPath};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    // Each row runs under its own mount over the same folder, so a row does not inherit the state
    // or the files of the one before.
    const auto run = support::runChild(support::withPrivateMount(disk, row.state, argv));
    EXPECT_EQ(run.exitStatus, 1);
    // The entry's file name holds an id made during the run, which the test cannot know. So the
    // start up to the folder's slash and the system's cause at the end are checked separately, and
    // the temporary file's name must not appear in between.
    if (row.error.ends_with("/")) {
      EXPECT_EQ(run.standardError.rfind(row.error, 0), 0u) << run.standardError;
      EXPECT_TRUE(run.standardError.ends_with(": No space left on device\n")) << run.standardError;
      EXPECT_EQ(run.standardError.find("vantle-write-"), std::string::npos) << run.standardError;
    } else {
      EXPECT_EQ(run.standardError, row.error);
    }
  }
}

// An entry of the status folder named like an event file of an older layout
// that is a FIFO nobody writes to, or a link to /dev/zero: the commands that
// write a status event leave it alone instead of reading it (a FIFO held
// them for good, /dev/zero grew them without end) and finish as usual.
TEST_F(OneShotCommands, StatusFolderEntriesThatAreNotFilesAreLeftAlone) {
  const fs::path audio = tempHome.root() / "clip.wav";
  support::writeText(audio, "RIFF");
  const std::string status = statusDir().string();
  const struct {
    const char* name;
    std::vector<std::string> words;
    const char* stage;  // the event the command logs first
  } commands[] = {
      {"save-text", {"save-text", "--text", "hello", "--history-dir", (tempHome.root() / "h").string(),
                     "--status-dir", status}, "saved-text"},
      {"agent-status", {"agent-status", "--status-dir", status}, "agent-ready"},
      {"dictate-once", {"dictate-once", "--no-copy", "--audio", audio.string(), "--transcript-output",
                        (tempHome.root() / "t.txt").string(), "--command", "printf hello > {output}",
                        "--status-dir", status}, "starting"},
  };
  const fs::path planted = statusDir() / "1798000000000-ABCDEF12.json";
  for (const bool fifo : {true, false}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(command.name) + (fifo ? " beside a FIFO" : " beside a link to /dev/zero"));
      // A fresh folder for each case empties the log, so event 0 below belongs to this command.
      // Removing the tree deletes a planted link itself and does not follow it to the device.
      fs::remove_all(statusDir());
      fs::create_directories(statusDir());
      if (fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", planted);
      }
      std::vector<std::string> argv{(support::binaryDirectory() / "stenor").string()};
      argv.insert(argv.end(), command.words.begin(), command.words.end());
      // Started without waiting, since the loop below needs the pid to watch for the exit.
      support::Child child(argv);
      // The guard turns a command held by the entry into a failure (the
      // child is killed with it) instead of a test that never ends.
      support::waitUntil([&] {
        siginfo_t info{};
        // WNOHANG makes the call return 0 with si_pid left at 0 while the child still runs, hence
        // the zeroed struct and the pid comparison. WNOWAIT leaves the exit status uncollected, so
        // that the wait below can still fetch it.
        return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child.pid();
      });
      // A fatal failure raised inside a helper returns only from that helper; without this check
      // the test would go on to wait for a child that never finished.
      if (::testing::Test::HasFatalFailure()) return;
      const auto run = child.wait();
      EXPECT_EQ(run.exitStatus, 0) << run.standardError;
      EXPECT_EQ(events().at(0).rfind(std::string(command.stage) + ": ", 0), 0u) << events().at(0);
      // Looks at the entry itself: a plain exists would follow the link and answer for /dev/zero.
      EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "the planted entry was removed";
    }
  }
}

}  // namespace
}  // namespace stenor
