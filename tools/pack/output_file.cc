#include "tools/pack/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace korvella::pack {
namespace {

namespace fs = std::filesystem;

fs::path FolderOf(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw Error(ErrorCode::kFileAccess, "cannot write " + path + ": " + why);
}

[[noreturn]] void FailWithErrno(const std::string& path, int error) {
  Fail(path, std::strerror(error));
}

// ".NAME.XXXXXX" for mkostemp, NAME cut where the whole would be longer than
// the file system allows in `folder`.
std::string TemporaryName(const fs::path& folder, std::string name) {
  constexpr std::string_view kSuffix = ".XXXXXX";
  constexpr long kUsualMaximum = 255;
  long maximum = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (maximum <= 0) maximum = kUsualMaximum;
  const size_t room = static_cast<size_t>(maximum) - 1 - kSuffix.size();
  if (name.size() > room) {
    size_t cut = room;
    // Not inside a UTF-8 sequence: back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return "." + name + std::string(kSuffix);
}

// The temporary file until it is renamed into place: removed when anything
// before that fails.
class TemporaryFile {
 public:
  // Creates a new file beside `target`.
  TemporaryFile(const fs::path& target, const std::string& shown_path) {
    const fs::path folder = FolderOf(target);
    std::string name =
        (folder / TemporaryName(folder, target.filename().string())).string();
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      std::error_code ignored;
      const fs::path shown_folder =
          target.has_parent_path() ? folder : fs::current_path(ignored);
      Fail(shown_path, "cannot make a file in its folder " +
                           shown_folder.string() + ": " + std::strerror(error));
    }
    path_ = std::move(name);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the file; errno is set on failure.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // The file now stands at its final place: nothing is left to remove.
  void Release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    target = fs::canonical(target, ec);
    if (ec) Fail(path, "it is a symbolic link to nothing that exists");
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) FailWithErrno(path, errno);
  if (exists && !S_ISREG(existing.st_mode)) {
    // Opening a device or pipe could block or write somewhere else, and
    // removing it after a failure would take it from the system.
    Fail(path, "it is not a regular file; only regular files are written");
  }

  TemporaryFile temporary(target, path);
  const mode_t mode = exists ? existing.st_mode & 07777 : NewFileMode();
  if (::fchmod(temporary.fd(), mode) != 0) FailWithErrno(path, errno);
  if (exists &&
      (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Only root may give the file back to its owner; anyone else makes the
    // new file their own, as writing a new file would.
    [[maybe_unused]] const int given_back =
        ::fchown(temporary.fd(), existing.st_uid, existing.st_gid);
  }
  if (!WriteAll(temporary.fd(), bytes)) FailWithErrno(path, errno);
  // On disk before the rename, so a crash never leaves `path` empty.
  if (::fsync(temporary.fd()) != 0) FailWithErrno(path, errno);
  if (!temporary.Close()) FailWithErrno(path, errno);
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    FailWithErrno(path, errno);
  }
  temporary.Release();
  // The rename itself on disk; a failure here leaves the file written.
  const int folder_fd =
      ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

void RefuseAnInputAsOutput(const std::string& path,
                           const std::vector<std::string>& inputs) {
  struct stat output {};
  if (::stat(path.c_str(), &output) != 0) return;  // nothing there yet
  for (const std::string& input : inputs) {
    struct stat read {};
    if (::stat(input.c_str(), &read) == 0 && read.st_dev == output.st_dev &&
        read.st_ino == output.st_ino) {
      Fail(path, "it is the same file as the input " + input +
                     "; nothing was written");
    }
  }
}

}  // namespace korvella::pack
