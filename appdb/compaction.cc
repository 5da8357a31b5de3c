#include "appdb/compaction.h"

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "appdb/sqlite_util.h"
#include "common/error.h"

namespace korvella::appdb {
namespace {

// Beyond the database's size: the file system's own bookkeeping. The journal
// (or write-ahead log) holds at most every page of the database once.
constexpr uintmax_t kFreeSpaceMargin = 1 << 20;

// Every failure names the database being compacted, the operation and the
// system's or SQLite's message.
class Failure {
 public:
  explicit Failure(std::string database_path)
      : database_path_(std::move(database_path)) {}

  [[noreturn]] void Raise(ErrorCode code, const std::string& operation,
                          const std::string& message) const {
    Raise(code, operation + ": " + message);
  }
  // `description`: the operation and the message, as SqliteError gives.
  [[noreturn]] void Raise(ErrorCode code,
                          const std::string& description) const {
    throw Error(code, "compacting " + database_path_ + ": " + description);
  }
  [[noreturn]] void RaiseErrno(const std::string& operation,
                               int error = errno) const {
    Raise(error == ENOENT ? ErrorCode::kFileNotFound : ErrorCode::kFileAccess,
          operation, std::strerror(error));
  }

 private:
  std::string database_path_;
};

Connection Open(const std::string& path, const std::string& password,
                const Failure& failure) {
  try {
    return OpenConnection(path, password, "opening " + path);
  } catch (const Error& error) {
    failure.Raise(error.code(), error.description());
  }
}

void Execute(sqlite3* db, const std::string& sql, const std::string& operation,
             const Failure& failure) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    failure.Raise(SqliteErrorCode(rc), operation, text);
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

  const Connection connection = Open(database_path, password, failure);
  sqlite3* db = connection.get();
  if (!password.empty()) {
    KeepTemporaryDataInMemory(db, failure);
  } else {
    // This SQLCipher keeps temporary data in memory unless told otherwise:
    // a plain database's copy goes to a temporary file, so that compacting
    // a large database costs no memory of its size.
    Execute(db, "PRAGMA temp_store = FILE", "compacting", failure);
  }
  // VACUUM shrinks the file after its commit has deleted the journal.
  Execute(db, kSyncJournalDeletionSql, "compacting", failure);
  Execute(db, "VACUUM", "compacting", failure);
}

}  // namespace korvella::appdb
