// A VFS over SQLite's default one that injects storage failures, installed
// as the default VFS while the object lives. Only one may live at a time.
#pragma once

namespace korvella::appdb::testing {

class FailingVfs {
 public:
  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // Every write to any file returns `rc` (an SQLite result code) from now
  // on; 0 lets writes through again.
  void FailWrites(int rc) { write_result_ = rc; }

  // Main database files opened from now on are opened for reading only, as
  // the operating system does with a file the process may not write.
  void OpenReadOnly(bool read_only) { read_only_ = read_only; }

  int write_result() const { return write_result_; }
  bool read_only() const { return read_only_; }

 private:
  int write_result_ = 0;
  bool read_only_ = false;
};

}  // namespace korvella::appdb::testing
