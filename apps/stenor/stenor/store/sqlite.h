#pragma once
// A small RAII layer over SQLite's C interface: one owner for the connection
// and one for each prepared statement. Values are bound as parameters, never
// spliced into SQL text.
//
// Not thread-safe: a Connection and its Statements belong to one thread at a
// time. A Statement must not outlive the Connection that prepared it.
// Every failure throws LocalStoreError with SQLite's code and message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace stenor {

// A failure of the store: domain "VantleLocalStore", SQLite's error code (5
// for a locked database, 19 for a constraint, ...) and SQLite's message, or
// "unknown sqlite error". statement() keeps the SQL that failed, for logs.
class LocalStoreError : public foundation::PlatformError {
 public:
  static constexpr const char* kDomain = "VantleLocalStore";
  LocalStoreError(int code, std::string message, std::string statement = {})
      : PlatformError(kDomain, code, std::move(message)), statement_(std::move(statement)) {}
  const std::string& statement() const { return statement_; }

 private:
  std::string statement_;
};

namespace sqlite {

class Statement;

class Connection {
 public:
  enum class Missing { create, fail };

  // Opens the file read-write, creating it when missing unless `missing`
  // says fail. Throws PlatformError(domains::kSystem, fileWriteUnknown)
  // naming the path and SQLite's reason when SQLite cannot; no handle stays
  // open then.
  explicit Connection(const std::filesystem::path& path, Missing missing = Missing::create);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `sql` (no parameters).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  // The error describing the connection's latest failure.
  LocalStoreError lastError(std::string_view statement = {}) const;
  std::int64_t totalChanges() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* statement, std::string sql)
      : connection_(&connection), stmt_(statement), sql_(std::move(sql)) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positions count from 1. Text is copied by SQLite (transient mode).
  Statement& bindText(int position, std::string_view text);
  Statement& bindInt(int position, std::int64_t value);

  // Steps once: true for a row, false when done; any other result throws.
  bool step();
  // Steps once and returns SQLite's raw result code (SQLITE_ROW, SQLITE_DONE, ...).
  int stepResult();

  int columnType(int column) const;  // SQLITE_NULL, SQLITE_TEXT, ...
  bool isNull(int column) const;
  // The text of a column; SQL NULL reads as "".
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;
  std::optional<double> optionalReal(int column) const;

  const std::string& sql() const { return sql_; }

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

}  // namespace sqlite
}  // namespace stenor
