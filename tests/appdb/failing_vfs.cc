#include "tests/appdb/failing_vfs.h"

#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace korvella::appdb::testing {

// What the disk holds of one file: its content as of its last sync, and the
// changes since, any part of which a power cut may keep.
struct Inode {
  struct Change {
    bool truncate = false;
    int64_t offset = 0;  // a truncation's new size
    std::string data;
  };
  std::string synced;
  std::vector<Change> pending;
};

class FailingVfs::PowerLoss {
 public:
  explicit PowerLoss(uint64_t seed) : random_(seed) {}

  // Counts one storage operation; false when the power is off for it.
  bool Allowed() {
    ++operations_;
    return cut_at_ == 0 || operations_ < cut_at_;
  }
  int operations() const { return operations_; }
  void CutAt(int n) { cut_at_ = n > 0 ? operations_ + n : 0; }
  bool cut() const { return cut_at_ != 0 && operations_ >= cut_at_; }

  // The file `path` names as the process sees the folder, read from the disk
  // the first time.
  std::shared_ptr<Inode> Find(const std::string& path) {
    if (const auto found = live_.find(path); found != live_.end()) {
      return found->second;
    }
    if (access(path.c_str(), F_OK) != 0) return nullptr;
    auto inode = std::make_shared<Inode>();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    inode->synced = content.str();
    live_[path] = durable_[path] = inode;
    return inode;
  }

  std::shared_ptr<Inode> Create(const std::string& path) {
    auto inode = std::make_shared<Inode>();
    live_[path] = inode;
    return inode;
  }

  void Delete(const std::string& path) { live_.erase(path); }

  static void Write(Inode& inode, const void* buffer, int amount,
                    int64_t offset) {
    inode.pending.push_back(
        {false, offset,
         std::string(static_cast<const char*>(buffer), amount)});
  }
  static void Truncate(Inode& inode, int64_t size) {
    inode.pending.push_back({true, size, {}});
  }

  static void Sync(Inode& inode) {
    for (const Inode::Change& change : inode.pending) {
      Apply(change, inode.synced);
    }
    inode.pending.clear();
  }

  // Every entry of the file's folder becomes what the process sees.
  void SyncFolder(const std::string& path) {
    const auto folder = std::filesystem::path(path).parent_path();
    std::set<std::string> names;
    for (const auto& [name, inode] : live_) names.insert(name);
    for (const auto& [name, inode] : durable_) names.insert(name);
    for (const std::string& name : names) {
      if (std::filesystem::path(name).parent_path() != folder) continue;
      if (const auto found = live_.find(name); found != live_.end()) {
        durable_[name] = found->second;
      } else {
        durable_.erase(name);
      }
    }
  }

  // Returns a seed for the simulation after the reboot.
  uint64_t Reboot() {
    std::set<std::string> names;
    for (const auto& [name, inode] : live_) names.insert(name);
    for (const auto& [name, inode] : durable_) names.insert(name);
    for (const std::string& name : names) {
      const auto found = durable_.find(name);
      if (found == durable_.end()) {
        std::filesystem::remove(name);
        continue;
      }
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      const std::string content = AfterTheCut(*found->second);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    return random_();
  }

 private:
  static constexpr int64_t kSector = 512;

  static void Apply(const Inode::Change& change, std::string& content) {
    if (change.truncate) {
      content.resize(change.offset);
      return;
    }
    const size_t end = change.offset + change.data.size();
    if (content.size() < end) content.resize(end);
    content.replace(change.offset, change.data.size(), change.data);
  }

  // The synced content with each later change lost, kept, or kept in part
  // (whole sectors of a write), the kept pieces applied in a random order.
  std::string AfterTheCut(const Inode& inode) {
    std::vector<Inode::Change> kept;
    for (const Inode::Change& change : inode.pending) {
      const int fate = std::uniform_int_distribution<int>(0, 2)(random_);
      if (fate == 0) continue;
      if (fate == 1 || change.truncate) {
        kept.push_back(change);
        continue;
      }
      int64_t start = change.offset;
      const int64_t end = change.offset + change.data.size();
      while (start < end) {
        const int64_t stop = std::min(end, (start / kSector + 1) * kSector);
        if (std::bernoulli_distribution(0.5)(random_)) {
          kept.push_back({false, start,
                          change.data.substr(start - change.offset,
                                             stop - start)});
        }
        start = stop;
      }
    }
    std::shuffle(kept.begin(), kept.end(), random_);
    std::string content = inode.synced;
    for (const Inode::Change& change : kept) Apply(change, content);
    return content;
  }

  std::mt19937_64 random_;
  int operations_ = 0;
  int cut_at_ = 0;  // 0: never
  // Each name's file as the process sees the folder, and as the folder's
  // last sync left it on the disk.
  std::map<std::string, std::shared_ptr<Inode>> live_;
  std::map<std::string, std::shared_ptr<Inode>> durable_;
};

namespace {

FailingVfs* active = nullptr;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;

// The real file lies right behind this header in the memory SQLite gives.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps it alive until xClose; null for scratch
  // What the power-loss simulation keeps of the file; null outside it.
  std::shared_ptr<Inode> inode;
  // For a journal opened to be created: the default VFS syncs its folder
  // along with its first sync.
  bool syncs_folder;
};

ShimFile* Shim(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Shim(file)->real; }

// The simulation's record of `file`, or null when it keeps none. A file
// opened before the simulation began joins it here.
Inode* Simulated(sqlite3_file* file) {
  FailingVfs::PowerLoss* power_loss = active->power_loss();
  ShimFile* shim = Shim(file);
  if (power_loss == nullptr || shim->name == nullptr) return nullptr;
  if (shim->inode == nullptr) shim->inode = power_loss->Find(shim->name);
  return shim->inode.get();
}

// False when a power cut stops the operation.
bool PowerOn() {
  FailingVfs::PowerLoss* power_loss = active->power_loss();
  return power_loss == nullptr || power_loss->Allowed();
}

int Close(sqlite3_file* f) {
  const int rc = Real(f)->pMethods->xClose(Real(f));
  Shim(f)->~ShimFile();
  return rc;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  active->RecordRead(Shim(f)->name);
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount,
          sqlite3_int64 offset) {
  const int injected = active->Count(FailingVfs::Operation::kWrite);
  if (injected != 0) return injected;
  Inode* inode = Simulated(f);
  if (!PowerOn()) return SQLITE_IOERR_WRITE;
  active->RecordWrite(buffer, amount);
  const int rc = Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
  if (rc == SQLITE_OK && inode != nullptr) {
    FailingVfs::PowerLoss::Write(*inode, buffer, amount, offset);
  }
  return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  Inode* inode = Simulated(f);
  if (!PowerOn()) return SQLITE_IOERR_TRUNCATE;
  const int rc = Real(f)->pMethods->xTruncate(Real(f), size);
  if (rc == SQLITE_OK && inode != nullptr) {
    FailingVfs::PowerLoss::Truncate(*inode, size);
  }
  return rc;
}
int Sync(sqlite3_file* f, int flags) {
  const int injected = active->Count(FailingVfs::Operation::kSync);
  if (injected != 0) return injected;
  Inode* inode = Simulated(f);
  if (!PowerOn()) return SQLITE_IOERR_FSYNC;
  if (inode == nullptr) return Real(f)->pMethods->xSync(Real(f), flags);
  // The simulation alone decides what survives, so the disk is spared.
  FailingVfs::PowerLoss::Sync(*inode);
  if (Shim(f)->syncs_folder) active->power_loss()->SyncFolder(Shim(f)->name);
  Shim(f)->syncs_folder = false;
  return SQLITE_OK;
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

// A write-ahead log's shared memory, passed through: what a power cut
// keeps of it does not matter, since SQLite rebuilds it from the log.
int ShmMap(sqlite3_file* f, int region, int size, int extend,
           void volatile** memory) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, memory);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
}

// Version 2: no memory mapping, so that every read and write passes here.
const sqlite3_io_methods kShimMethods = {
    .iVersion = 2,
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
    .xShmMap = ShmMap,
    .xShmLock = ShmLock,
    .xShmBarrier = ShmBarrier,
    .xShmUnmap = ShmUnmap,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
         int* out_flags) {
  const bool named =
      name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0;
  const bool journal =
      (flags & SQLITE_OPEN_CREATE) != 0 &&
      (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_MASTER_JOURNAL |
                SQLITE_OPEN_WAL)) != 0;
  auto* shim = new (file) ShimFile{
      {nullptr},
      reinterpret_cast<sqlite3_file*>(reinterpret_cast<ShimFile*>(file) + 1),
      named ? name : nullptr, nullptr, journal};
  shim->real->pMethods = nullptr;
  active->RecordOpen(name);
  if (active->read_only() && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
            SQLITE_OPEN_READONLY;
  }
  FailingVfs::PowerLoss* power_loss = active->power_loss();
  bool creates = false;
  if (power_loss != nullptr && named) {
    shim->inode = power_loss->Find(name);
    creates = shim->inode == nullptr && (flags & SQLITE_OPEN_CREATE) != 0;
  }
  int rc = SQLITE_IOERR;
  if (!creates || PowerOn()) {
    rc = real_vfs->xOpen(real_vfs, name, shim->real, flags, out_flags);
  }
  if (rc == SQLITE_OK && creates) shim->inode = power_loss->Create(name);
  if (shim->real->pMethods == nullptr) {
    // SQLite calls no xClose when pMethods stays null.
    shim->~ShimFile();
    return rc;
  }
  shim->base.pMethods = &kShimMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_folder) {
  FailingVfs::PowerLoss* power_loss = active->power_loss();
  if (power_loss != nullptr && !power_loss->Allowed()) {
    return SQLITE_IOERR_DELETE;
  }
  // A file the simulation has not seen yet joins it before it goes.
  if (power_loss != nullptr) power_loss->Find(name);
  const int rc = real_vfs->xDelete(real_vfs, name, sync_folder);
  if (rc == SQLITE_OK && power_loss != nullptr) {
    power_loss->Delete(name);
    if (sync_folder) power_loss->SyncFolder(name);
  }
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
  shim_vfs.xDelete = Delete;
  shim_vfs.pNext = nullptr;
  sqlite3_vfs_register(&shim_vfs, 1);
}

void FailingVfs::FailNth(Operation operation, int n, int rc, bool sticky) {
  const std::lock_guard<std::mutex> lock(counters_mutex_);
  Counter& counter = counters_[static_cast<int>(operation)];
  counter.fail_at = n > 0 ? counter.count + n : 0;
  counter.rc = rc;
  counter.sticky = sticky;
}

int FailingVfs::Count(Operation operation) {
  const std::lock_guard<std::mutex> lock(counters_mutex_);
  Counter& counter = counters_[static_cast<int>(operation)];
  ++counter.count;
  const bool fails = counter.fail_at > 0 &&
                     (counter.sticky ? counter.count >= counter.fail_at
                                     : counter.count == counter.fail_at);
  return fails ? counter.rc : 0;
}

void FailingVfs::SimulatePowerLoss(uint64_t seed) {
  power_loss_ = std::make_unique<PowerLoss>(seed);
}

int FailingVfs::storage_operations() const {
  return power_loss_ ? power_loss_->operations() : 0;
}

void FailingVfs::CutPowerAt(int n) { power_loss_->CutAt(n); }

bool FailingVfs::power_cut() const {
  return power_loss_ != nullptr && power_loss_->cut();
}

void FailingVfs::Reboot() {
  const uint64_t seed = power_loss_->Reboot();
  SimulatePowerLoss(seed);
}

FailingVfs::~FailingVfs() {
  sqlite3_vfs_unregister(&shim_vfs);
  sqlite3_vfs_register(real_vfs, 1);
  active = nullptr;
}

}  // namespace korvella::appdb::testing
