/*
 * Exercises the opening of a local store against real database files in a temporary home: which
 * schema version an open ends at, what existing data becomes, and which failures leave the file as
 * it was. A test usually seeds the file through a raw connection, triggers the open with the first
 * call of store(), and then inspects the result through the store or a second raw connection.
 * Seeding has to come before that first call, because store() keeps its connection until
 * closeStore(). The later tests hold SQLite's write lock from another connection and use fake
 * clocks to check waiting and time-outs.
 */
#include "stenor/store/local_store.h"

#include <functional>

#include "foundation/file_io.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

using testing_support::StoreTest;

// The tables of an agent from before the lanes and overlap flags; the rest
// the schema creates as it does for every version.
constexpr const char* kVersion1Tables = R"sql(
CREATE TABLE capture_sessions (
  id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, title TEXT, status TEXT NOT NULL,
  started_at TEXT NOT NULL, ended_at TEXT, source_platform TEXT, capture_mode TEXT,
  language_hint TEXT, failure_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')));
CREATE TABLE transcript_segments (
  id TEXT PRIMARY KEY NOT NULL, session_id TEXT NOT NULL, speaker_id TEXT, audio_asset_id TEXT,
  segment_index INTEGER NOT NULL, start_ms INTEGER, end_ms INTEGER, raw_text TEXT NOT NULL DEFAULT '',
  cleaned_text TEXT, confidence REAL, model_run_id TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  UNIQUE (session_id, segment_index));
CREATE TABLE audit_events (
  id TEXT PRIMARY KEY NOT NULL, event_type TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL,
  detail_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL);
INSERT INTO capture_sessions (id, kind, title, status, started_at) VALUES
  ('m1', 'meeting', 'Standup', 'completed', '2026-01-01T10:00:00Z'),
  ('d-refine', 'dictation', 'a', 'completed', '2026-01-01T10:01:00Z'),
  ('d-meet', 'dictation', 'b', 'completed', '2026-01-01T10:02:00Z'),
  ('d-none', 'dictation', 'c', 'completed', '2026-01-01T10:03:00Z'),
  ('d-bad', 'dictation', 'd', 'completed', '2026-01-01T10:04:00Z');
INSERT INTO transcript_segments (id, session_id, segment_index, raw_text) VALUES ('m1-s', 'm1', 0, 'hello');
INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json, created_at) VALUES
  ('old', 'dictation.completed', 'capture_session', 'd-refine', '{"mode":"notes"}', '2026-01-01T09:00:00Z'),
  ('new', 'dictation.completed', 'capture_session', 'd-refine', '{"mode":"refine"}', '2026-01-01T11:00:00Z'),
  ('m', 'dictation.completed', 'capture_session', 'd-meet', '{"mode":"meet"}', '2026-01-01T11:00:00Z'),
  ('x', 'dictation.completed', 'capture_session', 'd-bad', 'not json', '2026-01-01T11:00:00Z');
)sql";

// The seed tables are created without IF NOT EXISTS, so writeVersion1Database must run before
// anything has opened a store on the same path.
class LocalStoreOpenTest : public StoreTest {
 protected:
  // The tables are the same for either number; userVersion only decides which migrations the next
  // open still has to run. With 1 both later ones run, with 2 just the last, and then the caller
  // has to add the product_mode column itself.
  void writeVersion1Database(int userVersion) {
    // SQLite creates a missing database file but not the folder it belongs in.
    fs::create_directories(dbPath().parent_path());
    auto connection = raw();
    connection.exec(kVersion1Tables);
    connection.exec("PRAGMA user_version = " + std::to_string(userVersion));
  }
  std::vector<std::string> migrations() {
    std::vector<std::string> out;
    auto connection = raw();
    auto statement = connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (statement.step()) out.push_back(statement.text(0));
    return out;
  }
  // The fallback is a word no test expects as a lane, so a missing value shows up as a readable
  // mismatch.
  std::string productMode(const std::string& id) {
    return textOf("SELECT product_mode FROM capture_sessions WHERE id = ?", {id}).value_or("<none>");
  }
};

TEST_F(LocalStoreOpenTest, FreshDatabaseReachesCurrentVersion) {
  // Not even the folder exists yet, so the open has to create folder, file, tables and migration
  // rows.
  ASSERT_FALSE(fs::exists(dbPath().parent_path()));
  store();
  EXPECT_TRUE(fs::exists(dbPath()));
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
  EXPECT_EQ(migrations(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_capture_sessions_product_mode_started_at'"), 1);
  // SQLite keeps foreign_keys per connection and not in the file, so this has to be asked through
  // the store; a raw connection would report its own setting.
  EXPECT_EQ(store().scalarInt("PRAGMA foreign_keys"), 1);
  closeStore();
  // A later open finds it up to date.
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
}

TEST_F(LocalStoreOpenTest, FolderThatCannotBeMadeFailsTheOpen) {
  // A plain file where a folder of the path belongs gives ENOTDIR, also as root.
  support::writeText(tempHome.root() / "blocker", "x");
  // LocalStoreError is caught first so that it fails with its own message whether or not the
  // second handler would accept it too.
  try {
    LocalStore opened(tempHome.root() / "blocker" / "store" / "vantle.sqlite3", options());
    FAIL() << "opened below a plain file";
  } catch (const LocalStoreError&) {
    FAIL() << "the folder error must come from the file system";
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.osErrno(), ENOTDIR);
  }
}

TEST_F(LocalStoreOpenTest, FileSQLiteCannotOpenIsAWriteError) {
  fs::create_directories(dbPath());  // a folder where the database file belongs
  try {
    LocalStore opened(dbPath(), options());
    FAIL() << "opened a folder as a database";
  } catch (const LocalStoreError&) {
    FAIL() << "expected the file error of a failed open";
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.domain(), foundation::domains::kSystem);
    EXPECT_EQ(error.code(), 512);
    // Only the path in curly quotes is looked for; the whole description is printed when it is
    // absent.
    EXPECT_NE(error.description().find("\u201c" + dbPath().string() + "\u201d"), std::string::npos)
        << error.description();
  }
}

TEST_F(LocalStoreOpenTest, DefaultPathIsBelowApplicationSupport) {
  EXPECT_EQ(defaultLocalStorePath(), tempHome.root() / "data" / "Vantle" / "vantle.sqlite3")
      << "XDG_DATA_HOME of the temporary home";
}

TEST_F(LocalStoreOpenTest, VersionOneMigratesWithItsData) {
  writeVersion1Database(1);
  store();
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
  EXPECT_EQ(migrations(), (std::vector<std::string>{"1", "2", "3"}));
  // A meeting gets its lane from its kind. d-refine has two events, "notes" at 09:00 and "refine"
  // at 11:00, and the later one wins although both were inserted together. "meet" is not accepted
  // for a dictation, so d-meet becomes "talk", as do d-none without an event and d-bad, whose
  // detail is not JSON.
  const std::vector<std::pair<std::string, std::string>> lanes = {
      {"m1", "meet"}, {"d-refine", "refine"}, {"d-meet", "talk"}, {"d-none", "talk"}, {"d-bad", "talk"}};
  for (const auto& [id, lane] : lanes) {
    SCOPED_TRACE(id);
    EXPECT_EQ(productMode(id), lane);
  }
  EXPECT_TRUE(store().tableHasColumn("transcript_segments", "overlap"));
  // One string checks both the kept text and the new flag: 'hello' || '/' || 0 gives "hello/0". A
  // NULL flag would make the whole expression NULL.
  EXPECT_EQ(textOf("SELECT raw_text || '/' || overlap FROM transcript_segments WHERE id = 'm1-s'"), "hello/0");
  EXPECT_EQ(textOf("SELECT title FROM capture_sessions WHERE id = 'm1'"), "Standup");
}

TEST_F(LocalStoreOpenTest, VersionOneWithLaneColumnIsOnlyBackfilled) {
  writeVersion1Database(1);
  {
    // SQLite refuses to add a column twice, so the migration has to notice this one and still fill
    // it in. The default gives all five sessions "notes", which the backfill must replace.
    auto connection = raw();
    connection.exec("ALTER TABLE capture_sessions ADD COLUMN product_mode TEXT NOT NULL DEFAULT 'notes'");
  }
  store();
  EXPECT_EQ(productMode("m1"), "meet");
  EXPECT_EQ(productMode("d-none"), "talk");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_capture_sessions_product_mode_started_at'"), 1);
}

TEST_F(LocalStoreOpenTest, VersionTwoRunsOnlyTheOverlapMigration) {
  writeVersion1Database(2);
  {
    auto connection = raw();
    connection.exec("ALTER TABLE capture_sessions ADD COLUMN product_mode TEXT NOT NULL DEFAULT 'notes'");
  }
  store();
  // The added column gave these rows "notes". Migration 2 would have made them "meet" and
  // "refine", so the unchanged value proves that it was skipped.
  EXPECT_EQ(productMode("m1"), "notes") << "migration 2 must not run again";
  EXPECT_EQ(productMode("d-refine"), "notes");
  EXPECT_TRUE(store().tableHasColumn("transcript_segments", "overlap"));
  EXPECT_EQ(migrations(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
}

TEST_F(LocalStoreOpenTest, CurrentVersionRunsNoMigration) {
  store();
  // Both lanes are ones the lane migration would not choose: it would turn the meeting into "meet"
  // and the dictation into "talk".
  store().execute("INSERT INTO capture_sessions (id, kind, product_mode, status, started_at) VALUES "
                  "('m', 'meeting', 'talk', 'completed', 'x'), ('d', 'dictation', 'notes', 'completed', 'x')");
  // With the rows for 2 and 3 gone, an open that went by this table would migrate again. Only
  // user_version may decide, so the list must still be just "1" afterwards.
  store().execute("DELETE FROM schema_migrations WHERE version > 1");
  closeStore();
  store();
  EXPECT_EQ(productMode("m"), "talk") << "the lane migration must not run at version 3";
  EXPECT_EQ(productMode("d"), "notes");
  EXPECT_EQ(migrations(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
}

TEST_F(LocalStoreOpenTest, NewerDatabaseIsRefusedAndLeftByteIdentical) {
  fs::create_directories(dbPath().parent_path());
  {
    auto connection = raw();
    // Version 4 is one above the newest version these tests expect, the smallest number that has
    // to be refused.
    connection.exec("CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 4");
  }
  // Read after the block has ended the raw connection. Comparing bytes also catches a change that
  // no query would show, such as a rewritten file header.
  const std::string before = foundation::readFile(dbPath());
  try {
    store();
    FAIL() << "opened a newer database";
  } catch (const LocalStoreError& error) {
    EXPECT_EQ(error.domain(), "VantleLocalStore");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "Local store schema version 4 is newer than this agent supports.");
  }
  EXPECT_EQ(foundation::readFile(dbPath()), before);
}

TEST_F(LocalStoreOpenTest, SchemaCandidatesInOrder) {
  SchemaLocations locations{.environmentValue = fs::path("custom.sql"),
                            .resourcesDirectory = fs::path("/opt/share/vantle"),
                            .executableDirectory = fs::path("/opt/a/b/c/bin/./"),
                            .currentDirectory = fs::path("/work/x/y")};
  // The relative environment value is resolved against the current directory. The executable's
  // folder loses its trailing "./" and is tried itself, then three levels up: bin, c, b, a. The
  // packages folder is tried below the current directory and then two levels up, from /work/x/y to
  // /work.
  const std::vector<fs::path> expected = {
      "/work/x/y/custom.sql",         "/opt/share/vantle/schema.sql",
      "/opt/a/b/c/bin/schema.sql",    "/opt/a/schema.sql",
      "/work/x/y/packages/local-store/schema.sql", "/work/packages/local-store/schema.sql"};
  EXPECT_EQ(schemaFileCandidates(locations), expected);
  // An absolute value is taken as it is, without the current directory.
  locations.environmentValue = fs::path("/abs/schema.sql");
  EXPECT_EQ(schemaFileCandidates(locations).front(), fs::path("/abs/schema.sql"));
}

TEST_F(LocalStoreOpenTest, MissingEnvironmentFileFallsThroughToNextCandidate) {
  const fs::path resources = tempHome.root() / "share";
  // A copy of the real schema, because the open at the end has to reach the current version with
  // it.
  support::writeText(resources / "schema.sql", foundation::readFile(support::binaryDirectory() / "../share/vantle/schema.sql"));
  auto opts = options();
  opts.schemaLocations = locations(tempHome.root() / "missing.sql", resources);
  EXPECT_EQ(findSchemaFile(*opts.schemaLocations), resources / "schema.sql");
  LocalStore opened(dbPath(), opts);
  EXPECT_EQ(opened.scalarInt("PRAGMA user_version"), 3);
}

TEST_F(LocalStoreOpenTest, NoSchemaFileOpensNothing) {
  auto opts = options();
  opts.schemaLocations = locations(std::nullopt);
  try {
    LocalStore opened(dbPath(), opts);
    FAIL() << "opened without a schema";
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.domain(), foundation::domains::kSystem);
    EXPECT_EQ(error.code(), 4);
  }
  // SQLite reports 0 for a database whose version was never set; together with an empty
  // sqlite_master it shows that the failed open created no table.
  EXPECT_EQ(count("PRAGMA user_version"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(LocalStoreOpenTest, SchemaThatIsNotUTF8LeavesDatabaseUntouched) {
  writeVersion1Database(1);
  const std::string before = foundation::readFile(dbPath());
  const fs::path bad = tempHome.root() / "bad.sql";
  // The two invalid bytes sit in an SQL comment, where they would not affect the statement itself.
  // The refusal must therefore come from decoding the file, before any of its SQL runs.
  support::writeText(bad, "CREATE TABLE IF NOT EXISTS t (x); -- \xff\xfe\n");
  auto opts = options();
  opts.schemaLocations = locations(bad);
  try {
    LocalStore opened(dbPath(), opts);
    FAIL() << "opened with a schema that is not UTF-8";
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.domain(), foundation::domains::kSystem);
    EXPECT_EQ(error.code(), 261);
    EXPECT_EQ(error.description(),
              "The file \u201c" "bad.sql" "\u201d couldn\u2019t be opened because the text encoding of its "
              "contents can\u2019t be determined.");
  }
  EXPECT_EQ(foundation::readFile(dbPath()), before);
}

TEST_F(LocalStoreOpenTest, FailingSchemaStatementRollsBackEverything) {
  writeVersion1Database(1);
  const fs::path broken = tempHome.root() / "broken.sql";
  // The first statement succeeds and the second fails, so the absence of "extra" shows that the
  // schema runs in one transaction. The version stays 1, and a later open can migrate again.
  support::writeText(broken, "CREATE TABLE IF NOT EXISTS extra (x); INSERT INTO no_such_table VALUES (1);");
  auto opts = options();
  opts.schemaLocations = locations(broken);
  EXPECT_THROW(LocalStore(dbPath(), opts), LocalStoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'extra'"), 0);
  EXPECT_EQ(count("PRAGMA user_version"), 1);
}

TEST_F(LocalStoreOpenTest, StatementHelpers) {
  EXPECT_TRUE(store().tableHasColumn("transcript_segments", "overlap"));
  // The column name is compared by exact case, although SQLite itself ignores case in column
  // names.
  EXPECT_FALSE(store().tableHasColumn("transcript_segments", "Overlap"));
  // A missing table counts as a missing column and is no error.
  EXPECT_FALSE(store().tableHasColumn("no_such_table", "id"));
  // A statement that yields a row is not for execute.
  EXPECT_THROW(store().execute("SELECT ?", {"1"}), LocalStoreError);
  // A query without a row throws instead of passing for 0.
  EXPECT_THROW(store().scalarInt("SELECT 1 WHERE 0"), LocalStoreError);
  // Values are bound as text; SQLite's arithmetic turns '41' into a number, which gives 42.
  EXPECT_EQ(store().scalarInt("SELECT ? + 1", {"41"}), 42);
  try {
    store().execute("INSERT INTO settings (key, value_json) VALUES (?, NULL)", {"k"});
    FAIL();
  } catch (const LocalStoreError& error) {
    // 19 is SQLITE_CONSTRAINT.
    EXPECT_EQ(error.code(), 19);
    EXPECT_EQ(error.description(), "NOT NULL constraint failed: settings.value_json");
  }
  // Bound text stays text, whatever it holds.
  store().execute("INSERT INTO settings (key, value_json) VALUES (?, ?)", {"x'); DROP TABLE settings; --", "{}"});
  // The insert with the NULL value stored nothing, so the odd key is the only row, and the table
  // is still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
}

// A store that fills up names its file: SQLite's "database or disk is full"
// alone does not say which of the user's files it is.
TEST_F(LocalStoreOpenTest, AFullStoreNamesItsFile) {
  const std::int64_t pages = store().scalarInt("PRAGMA page_count");
  EXPECT_EQ(store().scalarInt("PRAGMA max_page_count = " + std::to_string(pages + 1)), pages + 1);
  try {
    store().execute("INSERT INTO settings (key, value_json) VALUES (?, ?)", {"big", std::string(1 << 20, 'x')});
    FAIL() << "a megabyte fit in one page";
  } catch (const LocalStoreError& error) {
    EXPECT_EQ(error.code(), 13);
    EXPECT_EQ(error.description(), "database or disk is full (" + dbPath().string() + ")");
  }
}

// A clock whose first sleep runs `action`, as if the other writer finished
// while the store waited.
class ActingClock final : public dispatch::Clock {
 public:
  // Runs on the thread that sleeps, so it may use the test's own connections. It may also be left
  // empty.
  std::function<void()> onFirstSleep;
  int sleeps = 0;
  dispatch::SteadyTime now() const override { return inner_.now(); }
  dispatch::SystemTime wallNow() const override { return inner_.wallNow(); }
  bool sleepFor(dispatch::Duration d, std::stop_token stop = {}) override {
    // The count goes up on every call, but the action runs only on the first, and before the
    // sleep: by the time the store tries again, the lock is free.
    if (sleeps++ == 0 && onFirstSleep) onFirstSleep();
    return inner_.sleepFor(d, stop);
  }

 private:
  dispatch::FakeClock inner_;
};

// Opening a store that is already up to date writes nothing, so reading
// works while another connection holds the write lock (or the disk is full);
// only a write waits for the lock, and without a busy time-out fails at once.
TEST_F(LocalStoreOpenTest, AnUpToDateStoreOpensAndReadsWhileAnotherConnectionWrites) {
  store().saveDictationSession("sid-1", "/tmp/a.wav", "raw words", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
  // Closed so that the next store() is a real open, made while the lock is held.
  closeStore();
  auto other = raw();
  // BEGIN IMMEDIATE takes the write lock at once, without a write of its own.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(store().latestDictationText(), "raw words");
  try {
    store().execute("DELETE FROM capture_sessions");
    FAIL() << "wrote while another connection held the write lock";
  } catch (const LocalStoreError& error) {
    // 5 is SQLITE_BUSY.
    EXPECT_EQ(error.code(), 5);
  }
  other.exec("ROLLBACK");
}

TEST_F(LocalStoreOpenTest, AnOlderStoreStillMigratesUnderTheWriteLock) {
  store();
  closeStore();
  // Only the number goes back to 2; the tables keep their current form. The last open therefore
  // meets an overlap column that already exists and must still reach 3. The temporary connection
  // ends with this statement, before the other one takes the lock.
  raw().exec("PRAGMA user_version = 2");
  auto other = raw();
  other.exec("BEGIN IMMEDIATE");
  try {
    store();
    FAIL() << "migrated while another connection held the write lock";
  } catch (const LocalStoreError& error) {
    EXPECT_EQ(error.code(), 5);
  }
  other.exec("ROLLBACK");
  // The failed open left no store behind, so this call opens anew and migrates, now that the lock
  // is free.
  EXPECT_EQ(store().scalarInt("PRAGMA user_version"), 3);
}

TEST_F(LocalStoreOpenTest, ANewStoreIsTheUsersOnly) {
  store().execute("CREATE TABLE probe (x)");
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits.
  // What must remain is 0600 for the file and 0700 for its folder.
  EXPECT_EQ(fs::status(dbPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dbPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LocalStoreOpenTest, SaveWaitsForAnotherWritersShortLock) {
  ActingClock acting;
  LocalStoreOptions opts = options(std::chrono::milliseconds(5000));
  opts.clock = &acting;
  // Opened before the lock is taken, because creating the database needs the write lock too. The
  // store uses the clock through a pointer, so the clock is declared first and outlives it.
  LocalStore agent(dbPath(), opts);
  auto desktop = raw();
  desktop.exec("BEGIN IMMEDIATE");
  acting.onFirstSleep = [&] { desktop.exec("COMMIT"); };
  agent.saveDictationSession("sid-1", "/tmp/a.wav", "raw words", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
  // Without a sleep the save would never have met the lock, and the row below would prove nothing
  // about waiting.
  EXPECT_GE(acting.sleeps, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = 'sid-1'"), 1);
}

TEST_F(LocalStoreOpenTest, LockHeldPastTheTimeoutFailsWithBusyAndWritesNothing) {
  LocalStoreOptions opts = options(std::chrono::milliseconds(300));
  LocalStore agent(dbPath(), opts);
  auto desktop = raw();
  desktop.exec("BEGIN IMMEDIATE");
  try {
    agent.saveDictationSession("sid-1", "/tmp/a.wav", "raw", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
    FAIL() << "saved through a held lock";
  } catch (const LocalStoreError& error) {
    EXPECT_EQ(error.code(), 5);
  }
  dispatch::Duration waited{0};
  // Adds up the sleeps the store asked for. A sum of exactly 300 ms means that the waiting neither
  // stops early nor runs past the time-out.
  for (auto d : clock.sleeps()) waited += d;
  EXPECT_EQ(waited, std::chrono::milliseconds(300));
  desktop.exec("ROLLBACK");
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions"), 0);
}

}  // namespace
}  // namespace stenor
