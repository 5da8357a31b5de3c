#include "appdb/compaction.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvella::appdb {
namespace {

// Long enough for the application to finish a write of its own.
constexpr int kBusyTimeoutMs = 5000;
// Beyond the database's size: the copy's journal and the file system's own
// bookkeeping. The copy itself is never larger than the database.
constexpr uintmax_t kFreeSpaceMargin = 1 << 20;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Every failure names the database being compacted, the operation and the
// system's or SQLite's message.
class Failure {
 public:
  explicit Failure(std::string database_path)
      : database_path_(std::move(database_path)) {}

  [[noreturn]] void Raise(ErrorCode code, const std::string& operation,
                          const std::string& message) const {
    throw Error(code, "compacting " + database_path_ + ": " + operation + ": " +
                          message);
  }
  [[noreturn]] void RaiseErrno(const std::string& operation) const {
    const int error = errno;
    Raise(error == ENOENT ? ErrorCode::kFileNotFound : ErrorCode::kFileAccess,
          operation, std::strerror(error));
  }
  [[noreturn]] void RaiseSqlite(sqlite3* db,
                                const std::string& operation) const {
    Raise(ErrorCode::kDatabase, operation, sqlite3_errmsg(db));
  }

 private:
  std::string database_path_;
};

// The empty file that the copy is built in. Only a file this run created is
// removed, and only until it has taken the database's place.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, mode_t mode, const Failure& failure)
      : path_(std::move(path)) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
    if (fd < 0) failure.RaiseErrno("creating " + path_);
    // The copy takes the database's place, so it keeps its permissions.
    const bool moded = fchmod(fd, mode) == 0;
    const int saved = errno;
    close(fd);
    if (!moded) {
      unlink(path_.c_str());
      errno = saved;
      failure.RaiseErrno("setting the permissions of " + path_);
    }
    owned_ = true;
  }
  ~TemporaryFile() {
    if (owned_) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  void Release() { owned_ = false; }

 private:
  std::string path_;
  bool owned_ = false;
};

void Sync(const std::string& path, int flags, const std::string& operation,
          const Failure& failure) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) failure.RaiseErrno(operation);
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  if (!synced) failure.RaiseErrno(operation);
}

// Never creates a missing file; the key goes through sqlite3_key only.
Connection OpenConnection(const std::string& path, const std::string& password,
                          const Failure& failure) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) failure.RaiseSqlite(raw, "opening " + path);
  if (!password.empty() &&
      sqlite3_key(raw, password.data(), static_cast<int>(password.size())) !=
          SQLITE_OK) {
    failure.RaiseSqlite(raw, "keying " + path);
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

Statement Prepare(sqlite3* db, const std::string& sql,
                  const std::string& operation, const Failure& failure) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    failure.RaiseSqlite(db, operation);
  }
  return Statement(raw);
}

void Execute(sqlite3* db, const std::string& sql, const std::string& operation,
             const Failure& failure) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    failure.Raise(ErrorCode::kDatabase, operation, text);
  }
}

// The first column of every row, as text.
std::vector<std::string> QueryColumn(sqlite3* db, const std::string& sql,
                                     const std::string& operation,
                                     const Failure& failure) {
  const Statement statement = Prepare(db, sql, operation, failure);
  std::vector<std::string> values;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement.get(), 0);
    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) failure.RaiseSqlite(db, operation);
  return values;
}

std::string QueryValue(sqlite3* db, const std::string& sql,
                       const std::string& operation, const Failure& failure) {
  std::vector<std::string> values = QueryColumn(db, sql, operation, failure);
  return values.empty() ? std::string() : std::move(values.front());
}

int64_t QueryInteger(sqlite3* db, const std::string& sql,
                     const std::string& operation, const Failure& failure) {
  const Statement statement = Prepare(db, sql, operation, failure);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    failure.RaiseSqlite(db, operation);
  }
  return sqlite3_column_int64(statement.get(), 0);
}

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The tables that hold rows, as the export sees them.
std::vector<std::string> StoredTables(sqlite3* db, const Failure& failure) {
  return QueryColumn(db,
                     "SELECT name FROM main.sqlite_master WHERE type = 'table' "
                     "AND rootpage > 0 ORDER BY name",
                     "listing the tables", failure);
}

std::vector<std::string> RowCounts(sqlite3* db,
                                   const std::vector<std::string>& tables,
                                   const std::string& path,
                                   const Failure& failure) {
  std::vector<std::string> counts;
  for (const std::string& table : tables) {
    counts.push_back(
        QueryValue(db, "SELECT count(*) FROM main." + QuoteIdentifier(table),
                   "counting the rows of " + table + " in " + path, failure));
  }
  return counts;
}

void Attach(sqlite3* db, const std::string& path, const std::string& password,
            const Failure& failure) {
  const std::string operation = "attaching " + path;
  const Statement statement =
      Prepare(db, "ATTACH DATABASE ?1 AS compact KEY ?2", operation, failure);
  // An empty key makes a plain, unencrypted copy.
  sqlite3_bind_text(statement.get(), 1, path.data(),
                    static_cast<int>(path.size()), SQLITE_STATIC);
  sqlite3_bind_text(statement.get(), 2, password.data(),
                    static_cast<int>(password.size()), SQLITE_STATIC);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    failure.RaiseSqlite(db, operation);
  }
}

// The copy must open with the password, pass SQLite's own check and hold as
// many rows in each table as the database.
void CheckCopy(const std::string& path, const std::string& password,
               const std::vector<std::string>& tables,
               const std::vector<std::string>& expected_counts,
               const Failure& failure) {
  const Connection copy = OpenConnection(path, password, failure);
  const std::string verdict =
      QueryValue(copy.get(), "PRAGMA quick_check", "checking " + path, failure);
  if (verdict != "ok") {
    failure.Raise(ErrorCode::kDatabase, "checking " + path, verdict);
  }
  const std::vector<std::string> counts =
      RowCounts(copy.get(), tables, path, failure);
  for (size_t i = 0; i < tables.size(); ++i) {
    if (counts[i] != expected_counts[i]) {
      failure.Raise(ErrorCode::kDatabase, "checking " + path,
                    "table " + tables[i] + " has " + counts[i] +
                        " rows instead of " + expected_counts[i]);
    }
  }
}

// A leftover copy from an earlier run is ours to delete, unless it is the
// database's own file under that name.
void DeleteLeftover(const std::string& temporary_path,
                    const struct stat& database_stat, const Failure& failure) {
  struct stat leftover_stat;
  if (lstat(temporary_path.c_str(), &leftover_stat) != 0) return;
  if (leftover_stat.st_dev == database_stat.st_dev &&
      leftover_stat.st_ino == database_stat.st_ino) {
    failure.Raise(ErrorCode::kFileAccess, "deleting " + temporary_path,
                  "it is the database itself");
  }
  if (unlink(temporary_path.c_str()) != 0) {
    failure.RaiseErrno("deleting the leftover " + temporary_path);
  }
}

void CheckFreeSpace(const std::string& folder, uintmax_t database_size,
                    const Failure& failure) {
  struct statvfs space;
  if (statvfs(folder.c_str(), &space) != 0) {
    failure.RaiseErrno("reading the free space of " + folder);
  }
  const uintmax_t needed =
      database_size + database_size / 10 + kFreeSpaceMargin;
  const uintmax_t available =
      static_cast<uintmax_t>(space.f_bavail) * space.f_frsize;
  if (available < needed) {
    failure.Raise(ErrorCode::kFileAccess,
                  "checking the free space of " + folder,
                  std::to_string(available) + " bytes free, " +
                      std::to_string(needed) + " needed");
  }
}

// What the export leaves behind and the copy must carry all the same.
struct SourceFacts {
  bool wal;
  int64_t user_version;
  int64_t application_id;
};

// Locks the database for the rest of the connection's life: exclusive
// locking mode keeps every lock this connection takes until it closes, so
// no one writes to the database from the export until the copy has replaced
// it.
SourceFacts LockSource(sqlite3* db, const Failure& failure) {
  Execute(db, "PRAGMA main.locking_mode = EXCLUSIVE", "locking the database",
          failure);
  SourceFacts facts;
  // WAL is the only journal mode stored in the file. Frames left in the old
  // "-wal" file would be replayed onto the copy, so it must be empty before
  // the rename and stay there when this connection closes.
  facts.wal = QueryValue(db, "PRAGMA main.journal_mode", "reading the database",
                         failure) == "wal";
  if (facts.wal) {
    Execute(db, "PRAGMA main.wal_checkpoint(TRUNCATE)",
            "checkpointing the database", failure);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  facts.user_version = QueryInteger(db, "PRAGMA main.user_version",
                                    "reading the user version", failure);
  facts.application_id = QueryInteger(db, "PRAGMA main.application_id",
                                      "reading the application id", failure);
  return facts;
}

void ExportInto(sqlite3* db, const std::string& copy_path,
                const std::string& password, const SourceFacts& facts,
                const Failure& failure) {
  Attach(db, copy_path, password, failure);
  const std::string copying = "copying into " + copy_path;
  Execute(db, "PRAGMA compact.synchronous = FULL", copying, failure);
  // A copy that fails half-way is thrown away, so it needs no journal; and
  // with none, the commit involves the copy alone, without the super-journal
  // file beside the database that two journaled databases need and that a
  // kill in the middle of the commit would leave behind.
  Execute(db, "PRAGMA compact.journal_mode = OFF", copying, failure);
  Execute(db, "BEGIN IMMEDIATE", "locking the database", failure);
  // The export carries the AUTOINCREMENT counters (sqlite_sequence) but
  // neither header value.
  Execute(db,
          "SELECT sqlcipher_export('compact');"
          "PRAGMA compact.user_version = " +
              std::to_string(facts.user_version) +
              "; PRAGMA compact.application_id = " +
              std::to_string(facts.application_id) + ";",
          copying, failure);
  Execute(db, "COMMIT", copying, failure);
  if (facts.wal && QueryValue(db, "PRAGMA compact.journal_mode = WAL", copying,
                              failure) != "wal") {
    failure.Raise(ErrorCode::kDatabase, copying,
                  "the copy cannot use write-ahead logging");
  }
}

}  // namespace

void CompactDatabase(const std::string& database_path,
                     const std::string& password) {
  const Failure failure(database_path);
  const std::filesystem::path parent =
      std::filesystem::path(database_path).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  const std::string temporary_path =
      parent.empty() ? kCompactFileName : (parent / kCompactFileName).string();

  struct stat database_stat;
  if (stat(database_path.c_str(), &database_stat) != 0) {
    failure.RaiseErrno("finding the database");
  }
  DeleteLeftover(temporary_path, database_stat, failure);
  CheckFreeSpace(folder, static_cast<uintmax_t>(database_stat.st_size),
                 failure);

  // Declared before the connection so that the connection, which may still
  // have the copy attached, closes before the copy is removed.
  TemporaryFile copy(temporary_path, database_stat.st_mode & 07777, failure);
  const Connection source = OpenConnection(database_path, password, failure);
  sqlite3* db = source.get();
  const SourceFacts facts = LockSource(db, failure);
  ExportInto(db, copy.path(), password, facts, failure);
  const std::vector<std::string> tables = StoredTables(db, failure);
  const std::vector<std::string> counts =
      RowCounts(db, tables, database_path, failure);
  Execute(db, "DETACH DATABASE compact", "closing " + copy.path(), failure);

  Sync(copy.path(), 0, "syncing " + copy.path(), failure);
  CheckCopy(copy.path(), password, tables, counts, failure);
  if (rename(copy.path().c_str(), database_path.c_str()) != 0) {
    failure.RaiseErrno("renaming " + copy.path());
  }
  copy.Release();
  Sync(folder, O_DIRECTORY,
       "syncing the folder " + folder + " (the compacted copy is in place)",
       failure);
}

}  // namespace korvella::appdb
