/*
 * Opens the agent's SQLite store and brings its tables up to the current schema version, and
 * supplies the statement, clock and transaction helpers the store's operations build on.
 * Construction runs in a fixed order: open the database, install the busy handler, turn foreign
 * keys on, find the schema file, then migrate. Migration reads the version first and writes only
 * when the store is older. Its writes run under a WriteTransaction, which calls back into the
 * store to begin, commit or roll back.
 */
#include "stenor/store/local_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/text_file.h"
#include "foundation/time_stamp.h"
#include "foundation/unicode.h"

namespace stenor {
namespace {

constexpr std::chrono::milliseconds kBusyPollInterval{10};

// Creates the database's folder first: SQLite creates the file, not folders.
// Dictated text is the user's alone: a new folder is 0700 and a new file
// 0600 (SQLite gives its journals the database file's mode).
sqlite::Connection openConnection(const fs::path& path, bool createIfMissing) {
  if (!createIfMissing) {
    // Checking first turns a missing database into a file error carrying errno, instead of
    // whatever SQLite would report on opening it.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw foundation::PlatformError::fromErrno(errno, "open the store", path.string());
    return sqlite::Connection(path, sqlite::Connection::Missing::fail);
  }
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) {
    try {
      foundation::createDirectories(folder, foundation::kPrivateFolderMode);
    } catch (const foundation::PlatformError& error) {
      throw foundation::PlatformError::fromErrno(error.osErrno(), "create the store folder", folder.string());
    }
  }
  // O_EXCL leaves an existing database unopened, which matters beyond its mode: on POSIX, closing
  // any descriptor of a file drops the fcntl locks this process holds on it, including those of
  // another open connection. A failure here is ignored because the connection below meets the same
  // obstacle and reports it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, foundation::kPrivateFileMode);
  if (fd >= 0) ::close(fd);
  return sqlite::Connection(path);
}

std::string readSchemaText(const fs::path& file) {
  return foundation::readUTF8File(file, foundation::NotUTF8Text::encodingUndetermined);
}

// The dictation lane of every older session: the mode of its newest
// "dictation.completed" detail when that names a dictation lane. A detail
// that is not JSON counts as no mode instead of failing the whole open.
constexpr const char* kBackfillDictationLanes = R"sql(
UPDATE capture_sessions SET product_mode = COALESCE((
  SELECT CASE WHEN json_valid(a.detail_json) THEN
    CASE json_extract(a.detail_json, '$.mode')
      WHEN 'talk' THEN 'talk' WHEN 'refine' THEN 'refine' WHEN 'notes' THEN 'notes' END
  END
  FROM audit_events a
  WHERE a.event_type = 'dictation.completed' AND a.entity_type = 'capture_session'
    AND a.entity_id = capture_sessions.id
  ORDER BY a.created_at DESC, a.rowid DESC LIMIT 1), 'talk')
WHERE kind = 'dictation'
)sql";

}  // namespace

SchemaLocations SchemaLocations::ofProcess() {
  SchemaLocations locations;
  if (auto value = foundation::paths::environment("VANTLE_LOCAL_STORE_SCHEMA")) locations.environmentValue = *value;
  locations.resourcesDirectory = foundation::paths::resourcesDirectory();
  locations.executableDirectory = foundation::paths::executableDirectory();
  std::error_code ec;
  // With the error code overload, a current folder that cannot be read gives an empty path instead
  // of an exception, and the candidates below that folder are then left out.
  locations.currentDirectory = fs::current_path(ec);
  return locations;
}

std::vector<fs::path> schemaFileCandidates(const SchemaLocations& locations) {
  std::vector<fs::path> candidates;
  // Joining keeps an absolute value as it is: "/work" with "db/s.sql" gives "/work/db/s.sql", with
  // "/opt/s.sql" just "/opt/s.sql".
  if (locations.environmentValue) candidates.push_back(locations.currentDirectory / *locations.environmentValue);
  if (locations.resourcesDirectory) candidates.push_back(*locations.resourcesDirectory / "schema.sql");
  if (locations.executableDirectory) {
    const fs::path exe = locations.executableDirectory->lexically_normal();
    candidates.push_back(exe / "schema.sql");
    // Resolved on the text alone, without following links: "/a/b/c/bin" leads to "/a/schema.sql".
    candidates.push_back((exe / "../../..").lexically_normal() / "schema.sql");
  }
  if (!locations.currentDirectory.empty()) {
    candidates.push_back(locations.currentDirectory / "packages/local-store/schema.sql");
    candidates.push_back((locations.currentDirectory / "../..").lexically_normal() / "packages/local-store/schema.sql");
  }
  return candidates;
}

std::optional<fs::path> findSchemaFile(const SchemaLocations& locations) {
  for (const auto& candidate : schemaFileCandidates(locations)) {
    std::error_code ec;
    // A candidate that cannot be examined counts as absent, so the search moves on to the next
    // one.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path defaultLocalStorePath() {
  return foundation::paths::applicationSupportDirectory() / "Vantle" / "vantle.sqlite3";
}

std::string detailJSON(const JSONValue& detail) {
  std::string text = foundation::writeJSON(detail, {.pretty = false, .sortedKeys = true, .escapeSlashes = true});
  return foundation::isValidUTF8(text) ? text : "{}";
}

LocalStore::LocalStore(const fs::path& path, LocalStoreOptions options)
    : clock_(options.clock != nullptr ? *options.clock : dispatch::systemClock()),
      busyTimeout_(options.busyTimeout),
      database_(openConnection(path, options.createIfMissing)),
      storePath_(path) {
  // Installed before the first statement so that the version read and the migration's BEGIN wait
  // too. SQLite keeps the raw `this`, which stays valid because a store cannot be copied or moved.
  // Without a handler SQLite reports a busy database at once.
  if (busyTimeout_.count() > 0) sqlite3_busy_handler(database_.handle(), &LocalStore::onBusy, this);
  execute("PRAGMA foreign_keys = ON");
  // The file is required on every open, even when the store is already current and its text will
  // not be read.
  const auto schemaFile = findSchemaFile(options.schemaLocations ? *options.schemaLocations : SchemaLocations::ofProcess());
  if (!schemaFile) {
    throw foundation::PlatformError(foundation::domains::kSystem, foundation::codes::kFileNoSuchFile,
                                    "The file doesn\u2019t exist.");
  }
  applySchema(*schemaFile);
}

// SQLite calls this while another connection holds the lock; `attempts`
// restarts at 0 for every new wait. Sleeping on the injected clock keeps
// tests from waiting in real time.
int LocalStore::onBusy(void* self, int attempts) {
  auto& store = *static_cast<LocalStore*>(self);
  if (attempts == 0) store.busyWaited_ = std::chrono::milliseconds(0);
  if (store.busyWaited_ >= store.busyTimeout_) return 0;
  // The last step is cut to what remains: a 25 ms timeout sleeps 10, 10 and 5, and the fourth call
  // returns 0, which makes SQLite give up with its busy error.
  const auto step = std::min(kBusyPollInterval, store.busyTimeout_ - store.busyWaited_);
  store.clock_.sleepFor(step);
  store.busyWaited_ += step;
  return 1;
}

void LocalStore::applySchema(const fs::path& schemaFile) {
  const std::int64_t version = scalarInt("PRAGMA user_version");
  if (version > kSchemaVersion) {
    throw LocalStoreError(1, "Local store schema version " + std::to_string(version) +
                                 " is newer than this agent supports.");
  }
  // Nothing to bring up to date: opening writes nothing, so a store opened
  // to read works on a full disk and while another connection writes.
  if (version == kSchemaVersion) return;
  // Table changes and user_version are both transactional in SQLite, so a failure in any step
  // below leaves the store at its old version and the next open starts again.
  WriteTransaction transaction(*this);
  // Runs on older stores as well as new ones, so the schema text must tolerate tables that already
  // exist. It must not begin or end a transaction itself.
  execute(readSchemaText(schemaFile));
  execute("INSERT OR IGNORE INTO schema_migrations (version) VALUES (1)");
  // The steps accumulate: versions 0 and 1 pass through both, version 2 only through the next one.
  if (version <= 1) migrateToVersion2();
  if (version <= 2) {
    // SQLite rejects adding a column twice, and the table may already have this one. Existing rows
    // read as 0.
    if (!tableHasColumn("transcript_segments", "overlap")) {
      execute("ALTER TABLE transcript_segments ADD COLUMN overlap INTEGER NOT NULL DEFAULT 0 CHECK (overlap IN (0, 1))");
    }
    execute("INSERT OR IGNORE INTO schema_migrations (version) VALUES (3)");
  }
  execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
}

void LocalStore::migrateToVersion2() {
  if (!tableHasColumn("capture_sessions", "product_mode")) {
    execute(
        "ALTER TABLE capture_sessions ADD COLUMN product_mode TEXT NOT NULL DEFAULT 'talk' "
        "CHECK (product_mode IN ('talk', 'meet', 'refine', 'notes'))");
  }
  // Adding the column gave every existing row the default 'talk', which is wrong for meetings.
  execute("UPDATE capture_sessions SET product_mode = 'meet' WHERE kind = 'meeting'");
  execute(kBackfillDictationLanes);
  // Has to follow the ALTER above, since the index names the new column.
  execute(
      "CREATE INDEX IF NOT EXISTS idx_capture_sessions_product_mode_started_at "
      "ON capture_sessions (product_mode, started_at DESC)");
  execute("INSERT OR IGNORE INTO schema_migrations (version) VALUES (2)");
}

void LocalStore::execute(std::string_view sql, const std::vector<std::string>& parameters) {
  if (parameters.empty()) {
    database_.exec(sql);
    return;
  }
  auto statement = prepareBound(sql, parameters);
  if (statement.stepResult() != SQLITE_DONE) throw database_.lastError(sql);
}

std::int64_t LocalStore::scalarInt(std::string_view sql, const std::vector<std::string>& parameters) {
  auto statement = prepareBound(sql, parameters);
  if (statement.stepResult() != SQLITE_ROW) throw database_.lastError(sql);
  return statement.integer(0);
}

bool LocalStore::tableHasColumn(std::string_view table, std::string_view column) {
  auto statement = database_.prepare("PRAGMA table_info(" + std::string(table) + ")");
  while (statement.stepResult() == SQLITE_ROW) {
    // Column 1 of table_info is the column's name; an unknown table yields no rows and so gives
    // false.
    if (statement.text(1) == column) return true;
  }
  return false;
}

LocalStoreError LocalStore::sqliteError() const { return database_.lastError(); }

sqlite::Statement LocalStore::prepareBound(std::string_view sql, const std::vector<std::string>& parameters) {
  auto statement = database_.prepare(sql);
  // SQLite numbers parameters from 1, the vector from 0.
  for (size_t i = 0; i < parameters.size(); ++i) statement.bindText(static_cast<int>(i + 1), parameters[i]);
  return statement;
}

std::string LocalStore::now() const { return foundation::iso8601(clock_.wallNow()); }

std::int64_t LocalStore::millisecondClock() const { return foundation::millisecondsSince1970(clock_.wallNow()); }

// IMMEDIATE takes the write lock here, so waiting for another writer happens before any work is
// done. SQLite refuses a BEGIN inside a transaction, so these objects cannot be nested on one
// store. If it throws, the destructor does not run and no ROLLBACK is sent.
WriteTransaction::WriteTransaction(LocalStore& store) : store_(store) { store_.execute("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
  if (finished_) return;
  // An exception leaving a destructor would end the program.
  try {
    store_.execute("ROLLBACK");
  } catch (const std::exception&) {
    // The failure that brought us here is the one to report.
  }
}

void WriteTransaction::commit() {
  store_.execute("COMMIT");
  // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
  finished_ = true;
}

}  // namespace stenor
