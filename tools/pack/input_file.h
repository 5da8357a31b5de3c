// Reading korvella-pack's source files: whole, in order, by lines or at
// offsets, every failure an error that names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::pack {

// One open file. Every function raises Error(kFileAccess) with the path and
// the system's message when the system fails.
class InputFile {
 public:
  // Raises Error(kFileNotFound) when nothing is at `path`, Error(kFileAccess)
  // when it cannot be opened or is a folder.
  explicit InputFile(std::string path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  // The size when opened.
  uint64_t size() const { return size_; }

  // Reads up to `size` bytes from where the previous Read ended; returns
  // how many, 0 at the end.
  size_t Read(char* out, size_t size);

  // Reads exactly `size` bytes at `offset`. Raises Error(kFileAccess) also
  // when the file ends before them.
  void ReadAt(uint64_t offset, size_t size, char* out);

  // The rest of the file from where the previous Read ended.
  std::string ReadRest();

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The lines of a file, read in pieces: memory holds the longest line, not the
// file.
class LineReader {
 public:
  explicit LineReader(InputFile& file) : file_(file) {}

  // The next line, without its LF (a CR before it is kept), in `line`, which
  // stays valid until the next call; false after the last line. A last line
  // without an LF is a line; an empty file has none.
  bool Next(std::string_view& line);

  // The number of the line last returned, from 1.
  uint64_t line_number() const { return line_number_; }
  // The bytes of the file that the lines returned so far (with their LFs)
  // take.
  uint64_t offset() const { return offset_; }

 private:
  InputFile& file_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // the next line's start in buffer_
  size_t end_ = 0;    // the end of what buffer_ holds
  bool at_end_ = false;
  uint64_t line_number_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace korvella::pack
