/*
 * Opens keyed SQLite connections and runs prepared statements on them, turning failed result codes
 * into exceptions. SqliteError builds the exception and SqliteErrorCode picks its number, where a
 * statement's kind decides whether a constraint failure counts as a refused row. A Statement is
 * bound, stepped and reset for reuse; its failures in binding or stepping go through Fail, which
 * leaves it ready for new parameters.
 */
#include "appdb/sqlite_util.h"

#include <mutex>
#include <utility>

namespace korvella::appdb {

void ConfigureSqlite() {
  // sqlite3_config is not thread-safe, so call_once keeps two threads that open at the same time
  // from running it together.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void Key(sqlite3* db, const std::string& password, std::string_view operation) {
  if (password.empty()) return;
  const int rc =
      sqlite3_key(db, password.data(), static_cast<int>(password.size()));
  if (rc != SQLITE_OK) throw SqliteError(db, rc, operation);
}

Connection OpenConnection(const std::string& path, const std::string& password,
                          std::string_view operation, const char* vfs) {
  // Must come before sqlite3_open_v2, which initializes the library.
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
  Connection db(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) throw SqliteError(raw, rc, operation);
  // The key has to be set before anything reads the file; setting the busy timeout afterwards
  // reads nothing.
  Key(raw, password, operation);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

bool SameIdentifier(std::string_view a, std::string_view b) {
  // The sizes are compared first because sqlite3_strnicmp looks at a.size() bytes at most: without
  // that, "word" would match "words".
  return a.size() == b.size() &&
         sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    // A quote inside the name is doubled so that it does not end the identifier: a"b becomes
    // "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool RefusesRow(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, gives
  // 19, SQLITE_CONSTRAINT.
  switch (rc & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

ErrorCode SqliteErrorCode(int rc, StatementKind kind) {
  if ((rc & 0xFF) == SQLITE_NOMEM) return ErrorCode::kOutOfMemory;
  return kind == StatementKind::kRowInsert && RefusesRow(rc)
             ? ErrorCode::kRowRefused
             : ErrorCode::kDatabase;
}

Error SqliteError(sqlite3* db, int rc, std::string_view operation,
                  StatementKind kind) {
  // sqlite3_errmsg describes the connection's latest failure, which is this
  // one only when its code agrees; otherwise the code's own text is safer.
  const char* message = db != nullptr && sqlite3_errcode(db) == (rc & 0xFF)
                            ? sqlite3_errmsg(db)
                            : sqlite3_errstr(rc);
  return Error(SqliteErrorCode(rc, kind),
               std::string(operation) + ": " + message);
}

void Execute(sqlite3* db, const char* sql, std::string_view operation) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(db, rc, operation);
}

Statement::Statement(sqlite3* db, std::string_view sql, std::string operation,
                     StatementKind kind)
    : db_(db), operation_(std::move(operation)), kind_(kind) {
  const int rc = sqlite3_prepare_v2(
      db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The destructor does not run for a constructor that throws, so the cleanup happens here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteError(db, rc, operation_);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      operation_(std::move(other.operation_)),
      kind_(other.kind_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    operation_ = std::move(other.operation_);
    kind_ = other.kind_;
  }
  return *this;
}

// SQLite binds NULL for a null pointer; an empty text is a text all the same.
void Statement::BindText(int index, std::u16string_view text) {
  // The length is in bytes, not characters: three UTF-16 units are passed as 6.
  const int rc = sqlite3_bind_text16(
      stmt_, index, text.data() != nullptr ? text.data() : u"",
      static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_STATIC);
  if (rc != SQLITE_OK) Fail(rc);
}

void Statement::BindText(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data() != nullptr ? text.data() : "",
                        static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) Fail(rc);
}

void Statement::BindInt64(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Fail(rc);
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(rc);
}

void Statement::Run() {
  while (Step()) {
  }
  // A reset keeps the bindings, so a parameter that is the same for many rows can be bound once
  // and only the others again before each Run.
  sqlite3_reset(stmt_);
}

void Statement::Reset() { sqlite3_reset(stmt_); }

int64_t Statement::ColumnInt64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::u16string Statement::ColumnText16(int column) const {
  // The text is fetched before its byte count because the fetch may convert the value to UTF-16,
  // and the count must be that of the converted text. The result is a copy, since SQLite's pointer
  // does not outlive the next step or reset.
  const auto* text =
      static_cast<const char16_t*>(sqlite3_column_text16(stmt_, column));
  if (text == nullptr) return {};
  return std::u16string(
      text, static_cast<size_t>(sqlite3_column_bytes16(stmt_, column)) /
                sizeof(char16_t));
}

std::string Statement::ColumnText(int column) const {
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text,
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

void Statement::Fail(int rc) {
  // The error is built before the reset, while the connection still describes this failure.
  // Clearing then drops every binding, so after a refused row even parameters bound once for many
  // runs must be bound again, or they go in as NULL.
  Error error = SqliteError(db_, rc, operation_, kind_);
  // The statement stays usable for the next row, and no binding is left
  // pointing at text the caller is about to free.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  throw error;
}

}  // namespace korvella::appdb
