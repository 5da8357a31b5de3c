#include "appdb/compaction.h"

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/error.h"

namespace korvella::appdb {
namespace {

// Long enough for the application to finish a write of its own; a
// transaction it keeps open longer makes compaction give up.
constexpr int kBusyTimeoutMs = 5000;
// Beyond the database's size: the file system's own bookkeeping. The journal
// (or write-ahead log) holds at most every page of the database once.
constexpr uintmax_t kFreeSpaceMargin = 1 << 20;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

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
  [[noreturn]] void RaiseErrno(const std::string& operation,
                               int error = errno) const {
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

void Execute(sqlite3* db, const std::string& sql, const std::string& operation,
             const Failure& failure) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    failure.Raise(ErrorCode::kDatabase, operation, text);
  }
}

// A leftover copy from an earlier version's run is ours to delete, unless it
// is the database's own file under that name.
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

// VACUUM builds the compacted database as a temporary database first, and
// this SQLCipher writes that one unencrypted when it lies in a file: for an
// encrypted database it must stay in memory. A library built to put every
// temporary database in a file ignores the setting.
void KeepTemporaryDataInMemory(sqlite3* db, const Failure& failure) {
  if (sqlite3_compileoption_used("TEMP_STORE=0")) {
    failure.Raise(ErrorCode::kDatabase, "compacting",
                  "this SQLCipher keeps temporary data in files, where an "
                  "encrypted database's pages would lie unencrypted");
  }
  Execute(db, "PRAGMA temp_store = MEMORY", "compacting", failure);
}

}  // namespace

void CompactDatabase(const std::string& database_path,
                     const std::string& password) {
  const Failure failure(database_path);
  const std::filesystem::path parent =
      std::filesystem::path(database_path).parent_path();
  const std::string temporary_path =
      parent.empty() ? kCompactFileName : (parent / kCompactFileName).string();

  struct stat database_stat;
  if (stat(database_path.c_str(), &database_stat) != 0) {
    failure.RaiseErrno("finding the database");
  }
  DeleteLeftover(temporary_path, database_stat, failure);
  // The journal lies beside the file that a link leads to.
  std::error_code ec;
  const std::filesystem::path real =
      std::filesystem::canonical(database_path, ec);
  if (ec) failure.RaiseErrno("finding the database", ec.value());
  CheckFreeSpace(real.parent_path().string(),
                 static_cast<uintmax_t>(database_stat.st_size), failure);

  const Connection connection =
      OpenConnection(database_path, password, failure);
  sqlite3* db = connection.get();
  if (!password.empty()) {
    KeepTemporaryDataInMemory(db, failure);
  } else {
    // This SQLCipher keeps temporary data in memory unless told otherwise:
    // a plain database's copy goes to a temporary file, so that compacting
    // a large database costs no memory of its size.
    Execute(db, "PRAGMA temp_store = FILE", "compacting", failure);
  }
  // VACUUM shrinks the file after its commit has deleted the journal: the
  // deletion must reach the disk first, or a power cut can leave the file
  // truncated and the journal back, whose rollback then lacks the pages cut
  // off.
  Execute(db, "PRAGMA synchronous = EXTRA", "compacting", failure);
  Execute(db, "VACUUM", "compacting", failure);
}

}  // namespace korvella::appdb
