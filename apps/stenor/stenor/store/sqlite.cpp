/*
 * Wraps a SQLite handle and its prepared statements so that results become C++ values and failures
 * become exceptions. Control runs from opening a Connection, through prepare() and the bind calls,
 * to step() and the column readers, which read the row of the latest step. Failures after opening
 * are described by lastError(), which asks the connection for its most recent error, so it has to
 * run before another SQLite call on that handle replaces it. A Statement keeps a pointer to its
 * Connection for this purpose, so the Connection must stay where it is while statements are alive.
 */
#include "stenor/store/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace stenor::sqlite {
namespace {

// Why the file at `path` cannot be opened for writing: SQLite's own errno
// is that of its last try, a read-only open, which for a missing file on a
// read-only file system says "No such file or directory".
int openFailureCause(const std::filesystem::path& path, int sqliteErrno) {
  // When the file exists but isn't writable, access() has just set errno to the reason, and that
  // is returned.
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0 ? sqliteErrno : errno;
  // A bare file name has no parent path; its folder is the current directory.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The file is missing and its folder can't be written: the folder's errno, such as EROFS or
  // EACCES, says more than ENOENT.
  if (sqliteErrno == ENOENT && ::access(folder.c_str(), W_OK) != 0) return errno;
  return sqliteErrno;
}

// SQLite's codes for a file it could not open, read or write: their
// messages ("database or disk is full") name no file, so the store's path
// and the system's cause are added.
bool isFileFailure(int code) {
  // Extended codes carry the primary code in their low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR ||
         primary == SQLITE_CANTOPEN;
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, Missing missing) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (missing == Missing::create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK || db == nullptr) {
    // The handle is null only when SQLite could not allocate it; the text then comes from the
    // result code alone.
    std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The message and errno belong to the handle, so both are read before it is closed.
    if (const int err = openFailureCause(path, db != nullptr ? sqlite3_system_errno(db) : 0); err != 0)
      reason += std::string(" (") + std::strerror(err) + ")";
    // sqlite3_open_v2 hands out a handle even when it fails; it must still be closed.
    if (db != nullptr) sqlite3_close(db);
    throw foundation::PlatformError(foundation::domains::kSystem, foundation::codes::kFileWriteUnknown,
                                    "The file \u201c" + path.string() + "\u201d couldn\u2019t be saved: " + reason);
  }
  db_ = db;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close(db_);
}

// Leaves the source with a null handle, so only one of the two destructors closes the database.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view doesn't promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw lastError(text);
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminator is needed. Only the first statement in the text is
  // compiled; use exec() for several.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw lastError(sql);
  }
  return Statement(*this, stmt, std::string(sql));
}

// For file failures the path and the system's reason follow SQLite's message, as in "database or
// disk is full (/path: No space left on device)". The error code itself is passed on unchanged.
LocalStoreError Connection::lastError(std::string_view statement) const {
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
  const int code = db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_ERROR;
  std::string text = message != nullptr && *message != '\0' ? message : "unknown sqlite error";
  if (db_ != nullptr && isFileFailure(code)) {
    const char* file = sqlite3_db_filename(db_, "main");
    const std::string path = file != nullptr ? file : "";
    int err = sqlite3_system_errno(db_);
    // A store SQLite opened read-only says only "readonly database".
    if (err == 0 && (code & 0xff) == SQLITE_READONLY && !path.empty() && ::access(path.c_str(), W_OK) != 0) err = errno;
    text += " (" + path + (err != 0 ? std::string(": ") + std::strerror(err) : std::string()) + ")";
  }
  return LocalStoreError(code, std::move(text), std::string(statement));
}

std::int64_t Connection::totalChanges() const { return sqlite3_total_changes64(db_); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

Statement& Statement::bindText(int position, std::string_view text) {
  // A view whose data() is null binds SQL NULL; an empty std::string binds empty text.
  if (sqlite3_bind_text64(stmt_, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    throw connection_->lastError(sql_);
  }
  return *this;
}

Statement& Statement::bindInt(int position, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, position, value) != SQLITE_OK) throw connection_->lastError(sql_);
  return *this;
}

// Doesn't throw, so a caller can handle a result such as SQLITE_BUSY itself.
int Statement::stepResult() { return sqlite3_step(stmt_); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw connection_->lastError(sql_);
}

int Statement::columnType(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::isNull(int column) const { return columnType(column) == SQLITE_NULL; }

std::string Statement::text(int column) const { return optionalText(column).value_or(std::string()); }

std::optional<std::string> Statement::optionalText(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  if (bytes == nullptr) return std::nullopt;
  // The byte count is asked for after sqlite3_column_text, which may convert the value and change
  // its size. Using it keeps NUL bytes inside the text.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// SQL NULL reads as 0 here; optionalInteger() tells the two apart.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
  if (isNull(column)) return std::nullopt;
  return integer(column);
}

std::optional<double> Statement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

}  // namespace stenor::sqlite
