// One installer at a time on a database.
#pragma once

#include <string>

namespace korvella::appdb {

// A lock that installers of the same database take for the whole of a run,
// so that the search for a dictionary of the same name, the question and
// the import of one installer never interleave with another's. It is an
// open-file-description lock on a byte far beyond those SQLite locks: the
// application's own reading and writing are never held up by it, and it
// goes when the process ends, however it ends.
// Not thread-safe.
class InstallerLock {
 public:
  // Opens the database file (following a link). Raises Error: kFileNotFound,
  // kFileAccess with the path and the system's message.
  explicit InstallerLock(const std::string& database_path);
  ~InstallerLock();  // releases the lock
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  // Takes the lock when no other installer holds it; true once held.
  // Never waits. Raises Error(kFileAccess) when the system refuses the lock
  // for another reason than another holder.
  bool TryTake();

 private:
  std::string path_;
  int fd_;
  bool held_ = false;
};

}  // namespace korvella::appdb
