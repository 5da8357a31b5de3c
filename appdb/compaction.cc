#include "appdb/compaction.h"

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "appdb/app_database.h"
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
                const char* vfs, const Failure& failure) {
  try {
    return OpenConnection(path, password, "opening " + path, vfs);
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

uintmax_t FreeBytes(const std::string& folder, const Failure& failure) {
  struct statvfs space;
  if (statvfs(folder.c_str(), &space) != 0) {
    failure.RaiseErrno("reading the free space of " + folder);
  }
  return static_cast<uintmax_t>(space.f_bavail) * space.f_frsize;
}

// `written`: what compaction writes into `folder` at most (the journal, and
// a plain database's copy).
void CheckFreeSpace(const std::string& folder, uintmax_t written,
                    const Failure& failure) {
  const uintmax_t needed = written + written / 10 + kFreeSpaceMargin;
  const uintmax_t available = FreeBytes(folder, failure);
  if (available < needed) {
    failure.Raise(ErrorCode::kFileAccess,
                  "checking the free space of " + folder,
                  std::to_string(available) + " bytes free, " +
                      std::to_string(needed) + " needed");
  }
}

// SQLite's default VFS, except that a temporary file, which it would make
// in the system's temporary folder (TMPDIR, else /var/tmp), is made as
// `path`. SQLite removes such a file from its folder as soon as it is open
// (so the name is free again at once), and opens it exclusively, never
// through a link. Registered, not as the default, while the object lives:
// it must outlive every connection opened through it.
class TemporaryFilesAt {
 public:
  explicit TemporaryFilesAt(const std::string& path)
      : base_(sqlite3_vfs_find(nullptr)),
        name_("korvella-compaction-" +
              std::to_string(reinterpret_cast<uintptr_t>(this))),
        // Double '\0'-terminated, as the names SQLite makes for such files.
        path_(path + '\0') {
    vfs_.iVersion = std::min(base_->iVersion, 2);
    vfs_.szOsFile = base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file,
                    int flags, int* out_flags) {
      const TemporaryFilesAt& self = Of(vfs);
      return self.base_->xOpen(self.base_,
                               name != nullptr ? name : self.path_.c_str(),
                               file, flags, out_flags);
    };
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync_folder) {
      return Base(vfs)->xDelete(Base(vfs), name, sync_folder);
    };
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags,
                      int* result) {
      return Base(vfs)->xAccess(Base(vfs), name, flags, result);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size,
                            char* out) {
      return Base(vfs)->xFullPathname(Base(vfs), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* vfs, const char* name) {
      return Base(vfs)->xDlOpen(Base(vfs), name);
    };
    vfs_.xDlError = [](sqlite3_vfs* vfs, int size, char* out) {
      Base(vfs)->xDlError(Base(vfs), size, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* vfs, void* library,
                     const char* symbol) -> void (*)(void) {
      return Base(vfs)->xDlSym(Base(vfs), library, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* vfs, void* library) {
      Base(vfs)->xDlClose(Base(vfs), library);
    };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return Base(vfs)->xRandomness(Base(vfs), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int microseconds) {
      return Base(vfs)->xSleep(Base(vfs), microseconds);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* now) {
      return Base(vfs)->xCurrentTime(Base(vfs), now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return Base(vfs)->xGetLastError(Base(vfs), size, out);
    };
    if (vfs_.iVersion >= 2) {
      vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* now) {
        return Base(vfs)->xCurrentTimeInt64(Base(vfs), now);
      };
    }
    sqlite3_vfs_register(&vfs_, 0);
  }
  ~TemporaryFilesAt() { sqlite3_vfs_unregister(&vfs_); }
  TemporaryFilesAt(const TemporaryFilesAt&) = delete;
  TemporaryFilesAt& operator=(const TemporaryFilesAt&) = delete;

  const char* name() const { return name_.c_str(); }

 private:
  static const TemporaryFilesAt& Of(sqlite3_vfs* vfs) {
    return *static_cast<const TemporaryFilesAt*>(vfs->pAppData);
  }
  static sqlite3_vfs* Base(sqlite3_vfs* vfs) { return Of(vfs).base_; }

  sqlite3_vfs* const base_;
  const std::string name_;
  const std::string path_;
  sqlite3_vfs vfs_{};
};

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

// One number a pragma gives.
uintmax_t PragmaValue(sqlite3* db, const char* name, const Failure& failure) {
  try {
    Statement statement(db, std::string("PRAGMA ") + name, "compacting");
    statement.Step();
    return static_cast<uintmax_t>(statement.ColumnInt64(0));
  } catch (const Error& error) {
    failure.Raise(error.code(), error.description());
  }
}

// The database's pages in use: about what its compacted copy takes.
uintmax_t UsedBytes(sqlite3* db, const Failure& failure) {
  const uintmax_t pages = PragmaValue(db, "page_count", failure);
  return (pages - std::min(pages, PragmaValue(db, "freelist_count", failure))) *
         PragmaValue(db, "page_size", failure);
}

// VACUUM adds one to the schema's version as it commits.
int64_t SchemaVersion(sqlite3* db, const Failure& failure) {
  return static_cast<int64_t>(PragmaValue(db, "schema_version", failure));
}

// How many of SQLite's virtual machine instructions come between two looks
// at the stop flag: a few microseconds' work.
constexpr int kInstructionsBetweenLooks = 1000;

int StopRequested(void* stop) {
  return static_cast<const std::atomic<bool>*>(stop)->load(
      std::memory_order_relaxed);
}

// The folder that holds the database (beside the file a link leads to),
// a leftover copy deleted from it and from beside `database_path`.
std::string PrepareFolder(const std::string& database_path,
                          struct stat& database_stat, const Failure& failure) {
  const std::filesystem::path parent =
      std::filesystem::path(database_path).parent_path();
  const std::string temporary_path =
      parent.empty() ? kCompactFileName : (parent / kCompactFileName).string();
  if (stat(database_path.c_str(), &database_stat) != 0) {
    failure.RaiseErrno("finding the database");
  }
  DeleteLeftover(temporary_path, database_stat, failure);
  // The journal lies beside the file that a link leads to, and so does the
  // copy.
  std::error_code ec;
  const std::filesystem::path real =
      std::filesystem::canonical(database_path, ec);
  if (ec) failure.RaiseErrno("finding the database", ec.value());
  const std::string real_temporary_path =
      (real.parent_path() / kCompactFileName).string();
  if (real_temporary_path != temporary_path) {
    DeleteLeftover(real_temporary_path, database_stat, failure);
  }
  return real.parent_path().string();
}

// VACUUM on `db`, its temporary data where `encrypted` wants it, the room
// in `folder` checked first. Returns false when `stop` stopped it.
bool Vacuum(sqlite3* db, bool encrypted, const std::string& folder,
            const struct stat& database_stat, const std::atomic<bool>* stop,
            const Failure& failure) {
  if (encrypted) {
    KeepTemporaryDataInMemory(db, failure);
  } else {
    // This SQLCipher keeps temporary data in memory unless told otherwise:
    // a plain database's copy goes to a temporary file, so that compacting
    // a large database costs no memory of its size.
    Execute(db, "PRAGMA temp_store = FILE", "compacting", failure);
  }
  const uintmax_t copy = encrypted ? 0 : UsedBytes(db, failure);
  CheckFreeSpace(folder, static_cast<uintmax_t>(database_stat.st_size) + copy,
                 failure);
  // VACUUM shrinks the file after its commit has deleted the journal.
  Execute(db, kSyncJournalDeletionSql, "compacting", failure);

  int64_t version_before = 0;
  if (stop != nullptr) {
    version_before = SchemaVersion(db, failure);
    sqlite3_progress_handler(db, kInstructionsBetweenLooks, StopRequested,
                             const_cast<std::atomic<bool>*>(stop));
  }
  const int rc = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if ((rc & 0xFF) == SQLITE_INTERRUPT && stop != nullptr) {
    // The rollback has put back what was committed, unless the stop came
    // once the copy had taken the database's place (a look at the very end
    // of the statement, which later SQLite versions make).
    return SchemaVersion(db, failure) != version_before;
  }
  if ((rc & 0xFF) == SQLITE_FULL) {
    failure.Raise(ErrorCode::kDatabase, "compacting",
                  std::string(sqlite3_errmsg(db)) + ": the folder " + folder +
                      ", which holds the database's journal" +
                      (encrypted ? "" : " and its compacted copy") +
                      " while it is compacted, has " +
                      std::to_string(FreeBytes(folder, failure)) +
                      " bytes free");
  }
  if (rc != SQLITE_OK) {
    failure.Raise(ErrorCode::kDatabase, "compacting", sqlite3_errmsg(db));
  }
  return true;
}

}  // namespace

bool CompactDatabase(const std::string& database_path,
                     const std::string& password,
                     const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) return false;
  const Failure failure(database_path);
  struct stat database_stat;
  const std::string folder =
      PrepareFolder(database_path, database_stat, failure);
  const TemporaryFilesAt temporary_files(
      (std::filesystem::path(folder) / kCompactFileName).string());
  const Connection connection =
      Open(database_path, password, temporary_files.name(), failure);
  return Vacuum(connection.get(), !password.empty(), folder, database_stat,
                stop, failure);
}

bool CompactEncryptedDatabase(AppDatabase& database,
                              const std::string& database_path,
                              const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) return false;
  const Failure failure(database_path);
  struct stat database_stat;
  const std::string folder =
      PrepareFolder(database_path, database_stat, failure);
  try {
    return Vacuum(database.handle(), true, folder, database_stat, stop,
                  failure);
  } catch (...) {
    database.Rollback();
    throw;
  }
}

}  // namespace korvella::appdb
