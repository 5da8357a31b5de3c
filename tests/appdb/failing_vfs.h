// A VFS over SQLite's default one that injects storage failures and
// simulates power loss, installed as the default VFS while the object lives.
// Only one may live at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvella::appdb::testing {

class FailingVfs {
 public:
  enum class Operation { kWrite, kSync };

  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // Every write to any file returns `rc` (an SQLite result code) from now
  // on; 0 lets writes through again.
  void FailWrites(int rc) {
    FailNth(Operation::kWrite, rc != 0 ? 1 : 0, rc, true);
  }

  // The `n`th `operation` from now (counted from 1, on any file) returns
  // `rc` without reaching the file; with `sticky` every one after it does
  // too, as on a full disk. 0 for `n` lets them all through again.
  void FailNth(Operation operation, int n, int rc, bool sticky = false);

  // How many of `operation` were asked for since the object was made.
  int count(Operation operation) const {
    const std::lock_guard<std::mutex> lock(counters_mutex_);
    return counters_[static_cast<int>(operation)].count;
  }

  // Main database files opened from now on are opened for reading only, as
  // the operating system does with a file the process may not write.
  void OpenReadOnly(bool read_only) { read_only_ = read_only; }

  // Called with the bytes of every write that reaches a file from now on.
  void WatchWrites(std::function<void(std::string_view bytes)> watch) {
    watch_writes_ = std::move(watch);
  }

  // Called with the file's name before every read of a file SQLite opened
  // by name, from now on.
  void WatchReads(std::function<void(const std::string& name)> watch) {
    watch_reads_ = std::move(watch);
  }

  // The name of every file opened through SQLite since the object was made.
  const std::vector<std::string>& opened() const { return opened_; }

  // Power loss. From SimulatePowerLoss on, keeps for every file SQLite opens
  // by name what a power cut could leave of it on the disk: the content it
  // had at its last sync (or when the simulation began), and of each write
  // and truncation since nothing, all, or some of its 512-byte sectors, in
  // any order. A file created or deleted since the last sync of its folder
  // may be gone or back. As on Linux, SQLite's default VFS syncs the folder
  // with the first sync of a journal it created, and after a deletion when
  // SQLite asks for it. Files the simulation finds are taken as on the disk.
  // `seed` decides what the cut keeps.
  void SimulatePowerLoss(uint64_t seed);

  // Writes, truncations, syncs, creations and deletions of files since
  // SimulatePowerLoss: the operations a cut can fall before.
  int storage_operations() const;

  // The power fails just before the `n`th storage operation from now
  // (counted from 1): that one and every later one fail with an I/O error
  // and change nothing, as if the process had stopped there. Reads still
  // see what the process wrote before.
  void CutPowerAt(int n);
  bool power_cut() const;

  // Puts onto the real files what the disk holds after a cut at this point
  // (the one CutPowerAt set, or now): every file the simulation knows is
  // rewritten, removed or brought back. The simulation then starts again
  // from those files, with the power on. Syncs under the simulation never
  // reach the disk, which keeps a long run of cuts fast.
  // REQUIRES: SimulatePowerLoss was called; no file opened through SQLite
  // since then is still open.
  void Reboot();

  class PowerLoss;
  PowerLoss* power_loss() const { return power_loss_.get(); }

  // For the shim's methods.
  bool read_only() const { return read_only_; }
  // Counts one `operation` and returns the result to give instead of doing
  // it, or 0 to do it.
  int Count(Operation operation);
  void RecordWrite(const void* bytes, int amount) {
    if (watch_writes_) {
      watch_writes_({static_cast<const char*>(bytes),
                     static_cast<size_t>(amount)});
    }
  }
  void RecordRead(const char* name) {
    if (watch_reads_ && name != nullptr) watch_reads_(name);
  }
  void RecordOpen(const char* name) {
    opened_.emplace_back(name != nullptr ? name : "");
  }

 private:
  struct Counter {
    int count = 0;
    int fail_at = 0;  // 0: never
    int rc = 0;
    bool sticky = false;
  };

  bool read_only_ = false;
  // A test may read and set them while a commit on another thread counts.
  mutable std::mutex counters_mutex_;
  Counter counters_[2];
  std::vector<std::string> opened_;
  std::function<void(std::string_view)> watch_writes_;
  std::function<void(const std::string&)> watch_reads_;
  std::unique_ptr<PowerLoss> power_loss_;
};

}  // namespace korvella::appdb::testing
