/*
 * Holds a write lock on one byte of the database file through a descriptor opened at construction
 * and closed at destruction. TryTake records success in held_, so later calls answer without
 * asking the system.
 */
#include "appdb/installer_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace korvella::appdb {
namespace {

// SQLite locks the bytes from 1 GiB to 1 GiB + 512; this one is far away.
constexpr off_t kInstallerByte = off_t{3} << 30;

[[noreturn]] void RaiseErrno(const std::string& operation, int error) {
  throw Error(error == ENOENT ? ErrorCode::kFileNotFound
                             : ErrorCode::kFileAccess,
              operation + ": " + std::strerror(error));
}

}  // namespace

InstallerLock::InstallerLock(const std::string& database_path)
    : path_(database_path),
      fd_(::open(database_path.c_str(), O_RDWR | O_CLOEXEC)) {
  if (fd_ < 0) RaiseErrno("opening " + path_ + " to lock it", errno);
}

InstallerLock::~InstallerLock() { ::close(fd_); }

bool InstallerLock::TryTake() {
  if (held_) return true;
  // Zeroing also covers l_pid, which must be 0 or F_OFD_SETLK fails with EINVAL.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kInstallerByte;
  lock.l_len = 1;
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return held_ = true;
  // Either code can report another holder; held_ stays false, so a later call tries again.
  if (errno == EAGAIN || errno == EACCES) return false;
  RaiseErrno("locking " + path_ + " for the installer", errno);
}

}  // namespace korvella::appdb
