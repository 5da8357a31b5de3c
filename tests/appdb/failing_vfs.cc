#include "tests/appdb/failing_vfs.h"

#include <sqlcipher/sqlite3.h>

#include <cstdlib>

namespace korvella::appdb::testing {
namespace {

FailingVfs* active = nullptr;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;

// The real file lies right behind this header in the memory SQLite gives.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<ShimFile*>(file)->real;
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount,
          sqlite3_int64 offset) {
  const int injected = active->Count(FailingVfs::Operation::kWrite);
  if (injected != 0) return injected;
  active->RecordWrite(buffer, amount);
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  const int injected = active->Count(FailingVfs::Operation::kSync);
  if (injected != 0) return injected;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xUnlock(Real(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// Version 1: no shared memory and no memory mapping, which a rollback
// journal never needs.
const sqlite3_io_methods kShimMethods = {
    .iVersion = 1,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Sync,
    .xFileSize = FileSize,
    .xLock = Lock,
    .xUnlock = Unlock,
    .xCheckReservedLock = CheckReservedLock,
    .xFileControl = FileControl,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
         int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  active->RecordOpen(name);
  if (active->read_only() && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
            SQLITE_OPEN_READONLY;
  }
  const int rc = real_vfs->xOpen(real_vfs, name, shim->real, flags, out_flags);
  shim->base.pMethods =
      shim->real->pMethods != nullptr ? &kShimMethods : nullptr;
  return rc;
}

}  // namespace

FailingVfs::FailingVfs() {
  if (active != nullptr) std::abort();
  active = this;
  real_vfs = sqlite3_vfs_find(nullptr);
  // The other methods of the default VFS ignore which VFS calls them.
  shim_vfs = *real_vfs;
  shim_vfs.zName = "korvella-failing";
  shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
  shim_vfs.xOpen = Open;
  shim_vfs.pNext = nullptr;
  sqlite3_vfs_register(&shim_vfs, 1);
}

void FailingVfs::FailNth(Operation operation, int n, int rc, bool sticky) {
  Counter& counter = counters_[static_cast<int>(operation)];
  counter.fail_at = n > 0 ? counter.count + n : 0;
  counter.rc = rc;
  counter.sticky = sticky;
}

int FailingVfs::Count(Operation operation) {
  Counter& counter = counters_[static_cast<int>(operation)];
  ++counter.count;
  const bool fails = counter.fail_at > 0 &&
                     (counter.sticky ? counter.count >= counter.fail_at
                                     : counter.count == counter.fail_at);
  return fails ? counter.rc : 0;
}

FailingVfs::~FailingVfs() {
  sqlite3_vfs_unregister(&shim_vfs);
  sqlite3_vfs_register(real_vfs, 1);
  active = nullptr;
}

}  // namespace korvella::appdb::testing
