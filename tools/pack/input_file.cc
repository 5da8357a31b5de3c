/*
 * Reads source files through POSIX calls and turns their failures into Errors that name the path.
 * InputFile owns the descriptor and offers reading in sequence, at an offset, or to the end.
 * LineReader builds on the sequential Read, so other sequential reads of the same file would take
 * bytes from its lines.
 */
#include "tools/pack/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace korvella::pack {
namespace {

constexpr size_t kReadSize = size_t{1} << 16;

[[noreturn]] void Fail(const std::string& what, const std::string& path,
                       int error) {
  throw Error(
      error == ENOENT ? ErrorCode::kFileNotFound : ErrorCode::kFileAccess,
      "cannot " + what + " " + path + ": " + std::strerror(error));
}

}  // namespace

InputFile::InputFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) Fail("open", path_, errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) Fail("read", path_, errno);
  if (S_ISDIR(info.st_mode)) Fail("read", path_, EISDIR);
  size_ = static_cast<uint64_t>(info.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t InputFile::Read(char* out, size_t size) {
  while (true) {
    // A call interrupted by a signal before it read anything is repeated.
    const ssize_t got = ::read(fd_, out, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) Fail("read", path_, errno);
  }
}

// Uses pread, which leaves the position of Read alone. A short read continues: 60 of 100 bytes
// leave 40 to read at offset + 60.
void InputFile::ReadAt(uint64_t offset, size_t size, char* out) {
  while (size > 0) {
    const ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("read", path_, errno);
    }
    if (got == 0) {
      throw Error(ErrorCode::kFileAccess,
                  "cannot read " + path_ + ": it ended at byte " +
                      std::to_string(offset) + ", shorter than it was");
    }
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

std::string InputFile::ReadRest() {
  std::string bytes;
  // The size is a hint; reading goes on until Read returns 0, even if the file has grown.
  bytes.reserve(size_);
  char buffer[kReadSize];
  while (const size_t got = Read(buffer, sizeof(buffer))) {
    bytes.append(buffer, got);
  }
  return bytes;
}

bool LineReader::Next(std::string_view& line) {
  while (true) {
    const auto begin = buffer_.begin() + static_cast<ptrdiff_t>(begin_);
    const auto end = buffer_.begin() + static_cast<ptrdiff_t>(end_);
    const auto lf = std::find(begin, end, '\n');
    // Without an LF, the rest is a line only once the file has ended.
    if (lf != end || (at_end_ && begin != end)) {
      line = std::string_view(&*begin, static_cast<size_t>(lf - begin));
      // The LF is consumed but not returned: "ab\n" gives a line of 2 and takes 3.
      const size_t taken = line.size() + (lf != end ? 1 : 0);
      begin_ += taken;
      offset_ += taken;
      ++line_number_;
      return true;
    }
    if (at_end_) return false;
    // Keep the unfinished line at the front and read more after it.
    buffer_.erase(buffer_.begin(), begin);
    end_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < end_ + kReadSize) buffer_.resize(end_ + kReadSize);
    const size_t got = file_.Read(buffer_.data() + end_, kReadSize);
    end_ += got;
    at_end_ = got == 0;
  }
}

}  // namespace korvella::pack
