/*
 * Runs emitStatus, StatusEventLog::append and writeHistoryEntry against real files in a temporary
 * home and reads the results back, as whole documents or line by line. The first tests cover the
 * content of events, rotation at the size cap and the clean-up of old per-event files. The later
 * ones set threads and forked processes appending to one log, then check that no line is torn and,
 * where rotation is off, that none is missing. Forked children report through their exit status,
 * since a failed expectation inside them would not reach the parent's test run.
 */
#include "stenor/foundation/status_events.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "foundation/json.h"
#include "foundation/unicode_regex.h"
#include "stenor/foundation/json_decoding.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

// The whole text has to match, so the patterns below need no anchors and an id with extra
// characters at either end fails.
bool matchesWhole(const std::string& text, const char* pattern) {
  return foundation::UnicodeRegex::compile(pattern)->matchesWhole(text);
}

using support::readText;
using support::writeText;

// getline drops the line feed and also returns a last line that lacks one, so this cannot show a
// missing final line feed; the size and content checks of the rotation test do.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(readText(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What an earlier layout kept as one file per event.
const std::string kLegacyEvent =
    R"({"createdAt":"2026-01-01T00:00:00Z","id":"1767175200123-0A1B2C3D","message":"m","sessionId":"s","stage":"s"})";

class StatusEventsTest : public support::TempHomeTest {
 protected:
  // None of these levels exists at the start, so emitStatus has to create them all. append creates
  // no folder and fails on opening its lock file without one, which is why tests that call it
  // directly create the directory first.
  fs::path dir = tempHome.root() / "a" / "b" / "status";
};

TEST(SessionId, HasMillisecondsAndEightUpperHexDigits) {
  const auto at = foundation::SystemTime(std::chrono::milliseconds(1'767'175'200'123));
  const std::string a = newSessionId(at);
  const std::string b = newSessionId(at);
  EXPECT_TRUE(matchesWhole(a, "1767175200123-[0-9A-F]{8}")) << a;
  // Fourteen characters are the thirteen digits and the hyphen. The rest is random, so the ids may
  // differ there alone.
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));  // same millisecond, same number part
  EXPECT_NE(a, b);
  EXPECT_TRUE(matchesWhole(newSessionId(), "[0-9]{13}-[0-9A-F]{8}"));
}

TEST_F(StatusEventsTest, WithoutDirectoryWritesNothing) {
  EXPECT_NO_THROW(emitStatus("stage", "message", std::nullopt, "s"));
  // emitStatus returns before it creates the folder when no directory is given.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StatusEventsTest, WritesCurrentAndOneLogLineWithoutAbsentPaths) {
  emitStatus("agent-ready", "Native agent boundary ready", dir, "session-1");
  const auto current = foundation::parseJSON(readText(dir / "current.json"));
  const StatusEvent event = StatusEvent::fromJSON(current);
  EXPECT_EQ(event.stage, "agent-ready");
  EXPECT_EQ(event.sessionId, "session-1");
  EXPECT_TRUE(matchesWhole(event.createdAt, R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  EXPECT_EQ(current.member("audioPath"), nullptr);
  EXPECT_EQ(current.member("textPath"), nullptr);
  EXPECT_NE(readText(dir / "current.json").find("\n  "), std::string::npos);  // indented

  const auto log = lines(dir / "events.jsonl");
  ASSERT_EQ(log.size(), 1u);
  // Re-encoding the parsed current.json with default options gives the compact form, so equality
  // shows that both files carry the same event and differ only in layout.
  EXPECT_EQ(log[0], foundation::writeJSON(current));  // compact, sorted, same event
  EXPECT_EQ(log[0].find("audioPath"), std::string::npos);
}

TEST_F(StatusEventsTest, KeepsPathsOfTheEvent) {
  emitStatus("saved", "m", dir, "s", "/tmp/a.wav", "/tmp/a.txt");
  const StatusEvent event = StatusEvent::fromJSON(foundation::parseJSON(lines(dir / "events.jsonl")[0]));
  EXPECT_EQ(event.audioPath, "/tmp/a.wav");
  EXPECT_EQ(event.textPath, "/tmp/a.txt");
}

TEST_F(StatusEventsTest, UnwritableDirectoryThrowsAPlatformError) {
  // A regular file where a parent folder is needed: creating "status" below it fails, so the error
  // comes before any document is written.
  writeText(tempHome.root() / "plain", "x");
  try {
    emitStatus("s", "m", tempHome.root() / "plain" / "status", "s");
    FAIL() << "no error";
  } catch (const foundation::PlatformError& e) {
    EXPECT_NE(e.description().find("Not a directory"), std::string::npos) << e.description();
  }
}

// The rule under test is size + line + 1 > cap, the 1 being the line feed. 262,000 + 143 + 1 is
// 262,144, exactly the cap, and stays; a line of 144 makes 262,145 and rotates. An empty log is
// never rotated, even for a line that is itself over the cap, since that would only replace the
// older log with an empty one.
TEST_F(StatusEventsTest, RotatesExactlyWhenTheLineWouldPassTheCap) {
  struct Row {
    const char* name;
    std::uint64_t existing;  // bytes already in events.jsonl
    std::uint64_t line;      // bytes of the new line, without its line feed
    std::uint64_t cap;
    bool rotates;
  };
  const Row rows[] = {
      {"fills the cap exactly", 262'000, 143, StatusEventLog::kMaxBytes, false},
      {"one byte over", 262'000, 144, StatusEventLog::kMaxBytes, true},
      {"empty file never rotates", 0, 500, 100, false},
      {"line longer than the cap", 10, 500, 100, true},
      {"well below", 10, 10, 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // One byte less than the row's size, because the line feed added below makes up the
    // difference.
    const std::string old(row.existing ? row.existing - 1 : 0, 'o');
    writeText(dir / "events.jsonl", row.existing ? old + "\n" : "");
    // A marker in the rotated log: it must survive when nothing rotates and be replaced by the old
    // log when something does.
    writeText(dir / "events.1.jsonl", "older\n");
    const std::string line(row.line, 'n');
    StatusEventLog::append(line, dir, row.cap);
    if (row.rotates) {
      EXPECT_EQ(readText(dir / "events.jsonl"), line + "\n");
      EXPECT_EQ(readText(dir / "events.1.jsonl"), old + "\n");
    } else {
      EXPECT_EQ(fs::file_size(dir / "events.jsonl"), row.existing + row.line + 1);
      EXPECT_EQ(readText(dir / "events.1.jsonl"), "older\n");
    }
  }
}

TEST_F(StatusEventsTest, FailedRotationRaisesAndWritesNothing) {
  fs::create_directories(dir);
  writeText(dir / "events.jsonl", "old\n");
  fs::create_directories(dir / "events.1.jsonl" / "blocker");  // rename onto a full folder fails
  // 4 bytes present + 3 new + 1 line feed make 8, over the cap of 5, so a rotation is due. The
  // rename's error is thrown before the append, which leaves the old log as it was.
  EXPECT_THROW(StatusEventLog::append("new", dir, 5), foundation::PlatformError);
  EXPECT_EQ(readText(dir / "events.jsonl"), "old\n");
}

TEST_F(StatusEventsTest, FirstEventRemovesLegacyFilesOnce) {
  struct Row {
    const char* name;
    bool removed;
  };
  // Every file gets the same valid event, so the name alone decides. Only the first has thirteen
  // digits, a hyphen, eight upper-case hex digits and ".json"; the others break one part each,
  // with lower-case digits, twelve or fourteen digits or a longer extension, or have another name
  // altogether.
  const Row rows[] = {
      {"1767175200123-0A1B2C3D.json", true},  {"1767175200123-0a1b2c3d.json", false},
      {"176717520012-0A1B2C3D.json", false},  {"17671752001234-0A1B2C3D.json", false},
      {"1767175200123-0A1B2C3D.jsonx", false}, {"current.json", false},
  };
  fs::create_directories(dir);
  for (const Row& row : rows) writeText(dir / row.name, kLegacyEvent);
  emitStatus("s", "m", dir, "s");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir / row.name), !row.removed);
  }
  writeText(dir / "1767175200999-FFFFFFFF.json", kLegacyEvent);
  // The path is normalized and stripped of its trailing slash before it is looked up, so
  // "status/." finds the entry made by the first event and the new file is not even examined.
  emitStatus("s", "m", dir / ".", "s");  // same directory, spelled differently
  EXPECT_TRUE(fs::exists(dir / "1767175200999-FFFFFFFF.json"));
}

// History entries are named like the old per-event files: a status folder
// that is also the history folder keeps every entry, and loses only what
// reads as an old status event.
TEST_F(StatusEventsTest, LegacyCleanUpSparesHistoryEntriesInTheSameFolder) {
  // All names in this test have the legacy shape, so here the content decides. These two entries
  // hold a "kind", which marks them as history. Of the rows below, only the first reads as a full
  // event: the second does not parse and the third lacks required fields such as "id".
  writeHistoryEntry({"1767175200123-0A1B2C3D", "2026-12-31T10:00:00Z", "transcript", "/a.wav", "hello"}, dir);
  writeHistoryEntry({"1767175200124-0A1B2C3E", "2026-12-31T10:00:01Z", "text", std::nullopt, std::nullopt}, dir);
  struct Row {
    const char* name;
    std::string contents;
    bool removed;
  } rows[] = {
      {"1767175200125-0A1B2C3F.json", kLegacyEvent, true},
      {"1767175200126-0A1B2C40.json", "not json", false},
      {"1767175200127-0A1B2C41.json", R"({"stage":"s"})", false},
  };
  for (const auto& row : rows) writeText(dir / row.name, row.contents);
  emitStatus("s", "m", dir, "s");
  EXPECT_TRUE(fs::exists(dir / "1767175200123-0A1B2C3D.json"));
  EXPECT_TRUE(fs::exists(dir / "1767175200124-0A1B2C3E.json"));
  for (const auto& row : rows) EXPECT_EQ(fs::exists(dir / row.name), !row.removed) << row.name;
}

// Several processes at once, each rotating often: no writer fails, and the
// rotated log is always a whole full log, never a stub left by a writer that
// rotated on a size read before another's rotation.
TEST_F(StatusEventsTest, ProcessesRotatingAtOnceLoseNoLogAndNeverFail) {
  fs::create_directories(dir);
  constexpr int kWriters = 8, kLines = 400;
  // A line with its line feed takes at most 16 bytes, and the 8 × 400 lines come to about 50,000
  // bytes, so this small cap makes the log rotate some two dozen times.
  constexpr std::uint64_t kCap = 2048;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(go[1]);
      // Nothing is ever written to this pipe. The read returns 0 once every write end is closed,
      // which cannot happen before the parent has forked all the writers.
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // the pipe's close starts everyone
      try {
        for (int i = 0; i < kLines; ++i) {
          StatusEventLog::append(foundation::writeJSON(JSONObject{{"w", w}, {"i", i}}), dir, kCap);
          // The rotated log holds what filled the cap: a stub means a log was lost.
          std::error_code ec;
          const auto rotated = fs::file_size(dir / "events.1.jsonl", ec);
          // A log is rotated when its size plus at most 16 bytes passes 2048, so it then holds at
          // least 2033. Anything under 2008 is a stub. An error from file_size is skipped: the
          // file is absent before the first rotation and, for a moment, between another writer's
          // unlink and rename.
          if (!ec && rotated + 40 < kCap) ::_exit(4);
        }
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: an append failed, 4: the rotated log was lost";
  }
  // Only the last two logs remain after so many rotations, so the lines are parsed but not
  // counted.
  for (const auto& line : lines(dir / "events.jsonl")) EXPECT_NO_THROW(foundation::parseJSON(line)) << line;
  for (const auto& line : lines(dir / "events.1.jsonl")) EXPECT_NO_THROW(foundation::parseJSON(line)) << line;
}

// The status document is the agent's own: whatever was planted at its name
// (a FIFO, a link to a device) is replaced by the document, never written
// into as a user's named output is.
TEST_F(StatusEventsTest, ThePlantedCurrentDocumentIsReplaced) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/null");
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (fifo) {
      ASSERT_EQ(::mkfifo((dir / "current.json").c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/null", dir / "current.json");
    }
    // Opening a FIFO for writing waits for a reader, so writing into the planted name would hang
    // here; through the link, the document would vanish into the device.
    emitStatus("s", "m", dir, "s");
    // symlink_status does not follow links, so a link left in place would fail this check whatever
    // it points to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "current.json")));
    EXPECT_EQ(StatusEvent::fromJSON(foundation::parseJSON(readText(dir / "current.json"))).stage, "s");
  }
}

TEST_F(StatusEventsTest, NewStatusAndHistoryFilesAreTheUsersOnly) {
  const fs::path history = tempHome.root() / "history";
  emitStatus("s", "m", dir, "s");
  writeHistoryEntry({"1767175200123-0A1B2C3D", "2026-12-31T10:00:00Z", "text", std::nullopt, "private"}, history);
  // The mask leaves just the permission bits. The comparison is for equality, so both a group or
  // other bit and a missing owner bit fail.
  for (const fs::path& file : {dir / "current.json", dir / "events.jsonl", history / "1767175200123-0A1B2C3D.json"})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  for (const fs::path& folder : {dir, history})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
}

std::string taggedLine(int writer, int index) {
  // Lengths vary so that a torn or interleaved line cannot parse by chance.
  const std::string pad(static_cast<size_t>(50 + (index * 37 + writer * 101) % 3000), 'x');
  return foundation::writeJSON(JSONObject{{"w", writer}, {"i", index}, {"pad", pad}});
}

// Every line parses and each writer's lines are all there, in its own order.
void expectWholeLines(const fs::path& log, int writers, int perWriter) {
  // A writer not seen before starts at 0, and each of its lines must carry the next index, so a
  // lost, doubled or reordered line fails. How the writers' lines mix is left open.
  std::map<std::int64_t, std::int64_t> next;
  const auto all = lines(log);
  ASSERT_EQ(all.size(), static_cast<size_t>(writers * perWriter));
  for (const auto& line : all) {
    const auto value = foundation::parseJSON(line);
    const auto w = *value.member("w")->asInt();
    ASSERT_EQ(*value.member("i")->asInt(), next[w]++);
    ASSERT_EQ(line, taggedLine(static_cast<int>(w), static_cast<int>(*value.member("i")->asInt())));
  }
}

// One tebibyte, far above what these tests write. With the default cap the log would rotate and
// the lines could no longer be counted in a single file.
constexpr std::uint64_t kNoRotation = 1ull << 40;

TEST_F(StatusEventsTest, ThreadsAppendWholeLines) {
  fs::create_directories(dir);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      // All threads go through the one mutex of StatusEventLog. An exception leaving this lambda
      // would end the whole test program.
      for (int i = 0; i < kLines; ++i) StatusEventLog::append(taggedLine(w, i), dir, kNoRotation);
    });
  for (auto& t : threads) t.join();
  expectWholeLines(dir / "events.jsonl", kThreads, kLines);
}

TEST_F(StatusEventsTest, TwoProcessesAppendWholeLines) {
  fs::create_directories(dir);
  constexpr int kLines = 1000;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(go[1]);
    // If the parent ends before it sends the byte, the read returns 0 and the child leaves instead
    // of waiting forever.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    try {
      for (int i = 0; i < kLines; ++i) StatusEventLog::append(taggedLine(1, i), dir, kNoRotation);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);  // both start together
  ::close(go[1]);
  // After the fork each process has its own copy of the mutex, so only the flock on
  // events.jsonl.lock keeps the two writers apart.
  for (int i = 0; i < kLines; ++i) StatusEventLog::append(taggedLine(0, i), dir, kNoRotation);
  int status = 0;
  // Waiting before the log is read ensures that the child's 1000 lines are complete.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  expectWholeLines(dir / "events.jsonl", 2, kLines);
}

TEST_F(StatusEventsTest, HistoryEntryReplacesAFileOfTheSameId) {
  const fs::path history = tempHome.root() / "history";
  writeText(history / "1767175200123-0A1B2C3D.json", "old");
  writeHistoryEntry({"1767175200123-0A1B2C3D", "2026-12-31T10:00:00Z", "text", std::nullopt, "hello/world"},
                    history);
  const auto entry = HistoryEntry::fromJSON(foundation::parseJSON(readText(history / "1767175200123-0A1B2C3D.json")));
  EXPECT_EQ(entry.text, "hello/world");
  EXPECT_EQ(entry.kind, "text");
  EXPECT_FALSE(entry.audioPath);
  // Without a history directory the call returns before it touches the file system.
  EXPECT_NO_THROW(writeHistoryEntry(entry, std::nullopt));
}

}  // namespace
}  // namespace stenor
