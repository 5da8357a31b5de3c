// Small helpers over the SQLCipher C interface: opening and keying a
// connection, turning a failed call into Error, and an owning prepared
// statement.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvella::appdb {

// Whether `rc` (primary or extended code) refuses one row while leaving the
// database fine: a constraint, a value too big, a type mismatch. Such a code
// means this only when the failed statement inserts a row.
bool RefusesRow(int rc);

// SQLite's own rule for identifiers: ASCII letters without regard to case.
bool SameIdentifier(std::string_view a, std::string_view b);

// `name` as an SQL identifier in double quotes.
std::string QuoteIdentifier(std::string_view name);

// What kind of statement failed, for the choice of error number.
enum class StatementKind {
  kOther,      // every failure raises kDatabase
  kRowInsert,  // RefusesRow codes raise kRowRefused, the rest kDatabase
};

// The error number for SQLite result `rc`: kOutOfMemory when SQLite ran out
// of memory, as for every other allocation that fails; else by `kind`.
ErrorCode SqliteErrorCode(int rc, StatementKind kind = StatementKind::kOther);

// The Error for SQLite result `rc`, numbered by SqliteErrorCode: description
// "<operation>: <SQLite's message>", the message taken from `db` (or from
// `rc` alone when `db` is null). Never call with text that holds the
// password in `operation`.
Error SqliteError(sqlite3* db, int rc, std::string_view operation,
                  StatementKind kind = StatementKind::kOther);

// Runs `sql` (no parameters, no result rows wanted).
// Raises SqliteError(kOther) described by `operation`.
void Execute(sqlite3* db, const char* sql, std::string_view operation);

// How long a connection waits for another connection's lock: long enough to
// ride out the main application's own short writes. A transaction it keeps
// open longer makes the operation fail.
inline constexpr int kBusyTimeoutMs = 5000;

// Makes a commit sync the folder after it deletes the journal. Without that
// a power cut can bring the journal back, and the next open then rolls back
// what was committed (or what compaction truncated after its commit) onto
// pages the journal never held. Run on every connection that writes.
inline constexpr char kSyncJournalDeletionSql[] = "PRAGMA synchronous = EXTRA";

// Process-wide settings of SQLite that must come before its first use:
// SQLite counts every allocation under a process-wide lock, for statistics
// nothing here reads, and an import makes millions of allocations. Called by
// every open here; once SQLite is in use it changes nothing.
void ConfigureSqlite();

// Keys `db` with `password`, unless it is empty (then the database is not
// encrypted). SQLCipher takes the key as bytes, so it never passes through
// SQL text. Raises SqliteError described by `operation`.
void Key(sqlite3* db, const std::string& password, std::string_view operation);

// An open connection, closed (sqlite3_close_v2) when it goes.
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The one way the installer connects to an existing database: opens the file
// at `path` for reading and writing (never creating it: a file that vanished
// must not come back as an empty database), keyed with `password`, waiting
// kBusyTimeoutMs for another connection's lock. Nothing is read yet, so a
// wrong password shows at the first read. The connection takes no lock of
// its own around each call (SQLITE_OPEN_NOMUTEX): its user hands it from
// one thread to another only while neither uses it. `vfs` names a
// registered VFS to open it through; null for SQLite's default.
// Raises SqliteError described by `operation`; nothing is left open then.
Connection OpenConnection(const std::string& path, const std::string& password,
                          std::string_view operation,
                          const char* vfs = nullptr);

// One prepared statement, finalized on destruction. `operation` describes it
// in errors. Text bound with BindText is not copied: it must stay alive until
// the next Step or Run returns.
class Statement {
 public:
  Statement() = default;
  // Raises SqliteError(kOther) when `sql` does not prepare.
  Statement(sqlite3* db, std::string_view sql, std::string operation,
            StatementKind kind = StatementKind::kOther);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  // Parameters count from 1. Raise as Step would.
  void BindText(int index, std::u16string_view text);
  void BindText(int index, std::string_view text);
  void BindInt64(int index, int64_t value);

  // Steps once: true when a result row is ready, false when done.
  // On failure resets the statement (so it can run again with new
  // parameters) and raises SqliteError of the statement's kind.
  bool Step();
  // Steps to the end, then resets for the next run. Raises as Step.
  void Run();
  void Reset();

  int64_t ColumnInt64(int column) const;
  // NULL reads as empty text.
  std::u16string ColumnText16(int column) const;
  std::string ColumnText(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  [[noreturn]] void Fail(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string operation_;
  StatementKind kind_ = StatementKind::kOther;
};

}  // namespace korvella::appdb
