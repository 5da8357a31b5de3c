#include "package/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "common/error.h"
#include "package/huge_pages.h"
#include "package/package_format.h"
#include "package/text_decoding.h"

namespace korvella::package {
namespace {

// The accumulator index repeats every 11 positions and the position term
// every 453; 11 and 453 are coprime, so the keystream repeats every 4983.
constexpr size_t kKeystreamCycle = kAccumulatorCount * kKeystreamPeriod;

// Fixed-width blocks let the compiler turn the body loop into vector
// subtractions even at -O2, where it will not vectorise a loop that needs a
// scalar remainder.
constexpr size_t kLanes = 16;

using Keystream = std::array<uint8_t, kKeystreamCycle>;

bool IsScrambleFlag(uint8_t flag) { return flag == kFlagU || flag == kFlagR; }

const char* KeySettingName(int32_t flag) {
  return flag == kFlagU ? "KORVELLA_KEY_TEXT_U" : "KORVELLA_KEY_TEXT_R";
}

bool IsAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

bool IsBracedGuid(const std::string& text) {
  if (text.size() != kKeyTextLength) return false;
  if (text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const bool hyphen_place = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_place ? text[i] != '-' : !IsAsciiAlphanumeric(text[i])) {
      return false;
    }
  }
  return true;
}

// Keystream byte for body position i (counted from 1) sits at index
// (i - 1) mod kKeystreamCycle.
Keystream MakeKeystream(std::string_view key_suffix, int32_t flag,
                        const KeyTexts& keys) {
  const std::string key =
      (flag == kFlagU ? keys.u : keys.r).value() + std::string(key_suffix);
  // 64 bits: a 43-character key stays far below 2^31, but GetDecode takes an
  // unchecked key text of any length.
  std::array<int64_t, kAccumulatorCount> accumulators{};
  for (int i = 0; i < kAccumulatorCount; ++i) {
    for (size_t j = 1; j <= key.size(); ++j) {
      const int64_t code = static_cast<uint8_t>(key[j - 1]);
      accumulators[i] += code * (i + 3) * static_cast<int64_t>(j * j + 2);
    }
    accumulators[i] %= kAccumulatorModulus;
  }
  Keystream keystream;
  for (size_t i = 1; i <= kKeystreamCycle; ++i) {
    const int64_t a = accumulators[(3 * i + 5) % kAccumulatorCount];
    keystream[i - 1] = static_cast<uint8_t>((a + i % kKeystreamPeriod) % 256);
  }
  return keystream;
}

// out[t] = in[t] + sign * keystream[(position + t) mod cycle], wrapping
// modulo 256; `position` is where `in` starts in the body. `out` may be `in`
// or lie before it in the same buffer.
template <int sign>
void ApplyKeystream(const uint8_t* in, uint8_t* out, size_t size,
                    const Keystream& keystream, size_t position = 0) {
  size_t phase = position % kKeystreamCycle;
  for (size_t start = 0; start < size; phase = 0) {
    const size_t length = std::min(kKeystreamCycle - phase, size - start);
    const uint8_t* key = keystream.data() + phase;
    const uint8_t* from = in + start;
    uint8_t* to = out + start;
    size_t t = 0;
    for (; t + kLanes <= length; t += kLanes) {
      // Going through a local block makes aliasing of `in` and `out`
      // irrelevant to the vectoriser.
      uint8_t block[kLanes];
      std::memcpy(block, from + t, kLanes);
      for (size_t lane = 0; lane < kLanes; ++lane) {
        block[lane] = static_cast<uint8_t>(block[lane] + sign * key[t + lane]);
      }
      std::memcpy(to + t, block, kLanes);
    }
    for (; t < length; ++t) {
      to[t] = static_cast<uint8_t>(from[t] + sign * key[t]);
    }
    start += length;
  }
}

std::string SystemMessage(int error) { return std::strerror(error); }

// An open package file, read front to back. Opening without blocking and
// refusing anything but a regular file keeps a FIFO or a device from hanging
// the read.
class PackageFile {
 public:
  explicit PackageFile(const std::string& path) : path_(path) {
    if (path.empty()) {
      throw Error(ErrorCode::kInvalidArgument, "no package path given");
    }
    fd_.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_.fd < 0) {
      const int error = errno;
      const ErrorCode code = (error == ENOENT || error == ENOTDIR)
                                 ? ErrorCode::kFileNotFound
                                 : ErrorCode::kFileAccess;
      throw Error(code,
                  "cannot open package " + path + ": " + SystemMessage(error));
    }
    struct stat info;
    if (::fstat(fd_.fd, &info) != 0) Fail(SystemMessage(errno));
    if (S_ISDIR(info.st_mode)) Fail(SystemMessage(EISDIR));
    if (!S_ISREG(info.st_mode)) Fail("not a regular file");
    size_ = static_cast<size_t>(info.st_size);
  }

  // The size when opened; the file may shrink while it is read.
  size_t size() const { return size_; }

  // Reads `count` bytes, or fewer at the end of the file; returns how many.
  size_t Read(uint8_t* out, size_t count) {
    size_t filled = 0;
    while (filled < count) {
      const ssize_t got = ::read(fd_.fd, out + filled, count - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        Fail(SystemMessage(errno));
      }
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    return filled;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw Error(ErrorCode::kFileAccess,
                "cannot read package " + path_ + ": " + message);
  }

  // Closed when the file is, and when the constructor fails.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };

  std::string path_;
  Descriptor fd_;
  size_t size_ = 0;
};

std::string SizeNote(size_t size) {
  return " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
}

// Checks a package of `size` bytes that starts with `head` (its first 250
// bytes, or all of a shorter one). Returns the scramble flag of a scrambled
// package, none for a plain one.
std::optional<uint8_t> CheckedHeader(const std::string& path,
                                     std::span<const uint8_t> head, size_t size,
                                     const KeyTexts& keys) {
  if (size == 0) {
    throw Error(ErrorCode::kBadPackage, "package " + path + " is empty");
  }
  if (size <= kFlagOffset) {
    throw Error(
        ErrorCode::kBadPackage,
        "package " + path + " is too short for its header" + SizeNote(size));
  }
  const uint8_t flag = head[kFlagOffset];
  if (!IsScrambleFlag(flag)) return std::nullopt;

  if (size < kKeySuffixOffset + kKeySuffixLength) {
    throw Error(ErrorCode::kBadPackage, "scrambled package " + path +
                                            " is too short for its key suffix" +
                                            SizeNote(size));
  }
  if (size <= kHeaderSize) {
    throw Error(ErrorCode::kBadPackage, "scrambled package " + path +
                                            " has no body after its " +
                                            std::to_string(kHeaderSize) +
                                            "-byte header" + SizeNote(size));
  }
  try {
    CheckedKeyText(flag, keys);
  } catch (const Error& error) {
    throw error.WithContext("cannot de-scramble package " + path);
  }
  return flag;
}

std::string_view KeySuffix(std::span<const uint8_t> head) {
  return std::string_view(
      reinterpret_cast<const char*>(head.data() + kKeySuffixOffset),
      kKeySuffixLength);
}

// The plain body of a package, read front to back: a plain package's bytes
// as they are, a scrambled one's de-scrambled on the way.
class PlainBody {
 public:
  // `head`: the bytes already read from `file`, of which those from
  // `body_start` on belong to the body.
  PlainBody(PackageFile& file, std::span<const uint8_t> head, size_t body_start,
            const Keystream* keystream)
      : file_(file),
        buffered_(head.subspan(std::min(body_start, head.size()))),
        keystream_(keystream) {}

  size_t Read(uint8_t* out, size_t count) {
    const size_t from_head = std::min(count, buffered_.size());
    std::memcpy(out, buffered_.data(), from_head);
    buffered_ = buffered_.subspan(from_head);
    const size_t got =
        from_head + file_.Read(out + from_head, count - from_head);
    if (keystream_ != nullptr) {
      ApplyKeystream<-1>(out, out, got, *keystream_, position_);
    }
    position_ += got;
    return got;
  }

 private:
  PackageFile& file_;
  std::span<const uint8_t> buffered_;
  const Keystream* keystream_;
  size_t position_ = 0;
};

// Small enough to stay in cache between the read and the conversion.
constexpr size_t kChunkBytes = size_t{1} << 18;

std::string OutOfMemoryNote(const std::string& path, size_t size) {
  return "out of memory: the text of package " + path + SizeNote(size) +
         " does not fit in memory";
}

}  // namespace

const std::string& CheckedKeyText(int32_t flag, const KeyTexts& keys) {
  const std::optional<std::string>& key = flag == kFlagU ? keys.u : keys.r;
  if (!key) {
    throw Error(
        ErrorCode::kInvalidArgument,
        std::string("the key text ") + KeySettingName(flag) + " is not set");
  }
  if (!IsBracedGuid(*key)) {
    throw Error(ErrorCode::kInvalidArgument,
                std::string("the key text ") + KeySettingName(flag) +
                    " is not a braced GUID of 38 characters "
                    "({8-4-4-4-12 letters and digits})");
  }
  return *key;
}

std::vector<uint8_t> ReadPackage(const std::string& path,
                                 const KeyTexts& keys) {
  PackageFile file(path);
  std::vector<uint8_t> bytes(file.size());
  bytes.resize(file.Read(bytes.data(), bytes.size()));
  return PlainPackageBytes(std::move(bytes), path, keys);
}

std::vector<uint8_t> PlainPackageBytes(std::vector<uint8_t> bytes,
                                       const std::string& path,
                                       const KeyTexts& keys) {
  const std::optional<uint8_t> flag =
      CheckedHeader(path, bytes, bytes.size(), keys);
  if (!flag) return bytes;
  // De-scrambled in place: the body moves down over the header.
  const Keystream keystream = MakeKeystream(KeySuffix(bytes), *flag, keys);
  ApplyKeystream<-1>(bytes.data() + kHeaderSize, bytes.data(),
                     bytes.size() - kHeaderSize, keystream);
  bytes.resize(bytes.size() - kHeaderSize);
  return bytes;
}

// The open package and how far its text has been read.
struct PackageTextSource::State {
  explicit State(const std::string& path) : path(path), file(path) {}

  std::string path;
  PackageFile file;
  size_t size = 0;  // of the file as it was opened
  uint8_t header[kHeaderSize];
  std::optional<uint8_t> flag;
  Keystream keystream;
  std::optional<PlainBody> body;
  const CodePage* code_page = nullptr;
  TextForm form;
  // The text's first bytes, read to tell its form, past its mark.
  uint8_t head[kTextHeadBytes];
  std::span<const uint8_t> head_left;
  size_t length = 0;  // units the whole text is expected to take
  size_t wanted = 0;  // bytes of it still to be read
  std::unique_ptr<char16_t[]> chunk;  // UTF-16 text on its way
  // The text's storage, faulted in ahead of the parts appended to it.
  std::optional<FaultInAhead> fault_in;
};

PackageTextSource::PackageTextSource(const std::string& path,
                                     const KeyTexts& keys,
                                     const CodePage& code_page)
    : state_(std::make_unique<State>(path)) {
  State& s = *state_;
  const std::span<const uint8_t> header(
      s.header, s.file.Read(s.header, std::min(kHeaderSize, s.file.size())));
  // A file that shrank since it was opened is as long as what was read.
  s.size = header.size() < kHeaderSize ? header.size() : s.file.size();
  s.flag = CheckedHeader(path, header, s.size, keys);
  size_t body_size = s.size;
  if (s.flag) {
    s.keystream = MakeKeystream(KeySuffix(header), *s.flag, keys);
    s.body.emplace(s.file, header, kHeaderSize, &s.keystream);
    body_size -= kHeaderSize;
  } else {
    s.body.emplace(s.file, header, 0, nullptr);
  }
  s.code_page = &code_page;
  const size_t head_size =
      s.body->Read(s.head, std::min(body_size, sizeof(s.head)));
  s.form = FormOfText(std::span(s.head, head_size), code_page);
  const size_t mark_length = std::min(s.form.mark_length, head_size);
  s.head_left = std::span(s.head + mark_length, head_size - mark_length);
  const size_t text_bytes = body_size - mark_length;
  // An odd last byte of UTF-16 is dropped.
  s.length = s.form.utf16 ? text_bytes / 2 : text_bytes;
  s.wanted = s.form.utf16 ? s.length * sizeof(char16_t) : s.length;
  if (s.form.utf16) {
    try {
      s.chunk.reset(new char16_t[kChunkBytes / sizeof(char16_t)]);
    } catch (const std::bad_alloc&) {
      throw Error(ErrorCode::kOutOfMemory, OutOfMemoryNote(path, s.size));
    }
  }
}

PackageTextSource::~PackageTextSource() = default;

std::optional<uint8_t> PackageTextSource::scramble_flag() const {
  return state_->flag;
}

size_t PackageTextSource::ExpectedUnits() const { return state_->length; }

std::u16string PackageTextSource::NewText() const {
  try {
    std::u16string text;
    text.reserve(state_->length);
    AdviseHugePages(text.data(), state_->length * sizeof(char16_t));
    return text;
  } catch (const std::bad_alloc&) {
    throw Error(ErrorCode::kOutOfMemory,
                OutOfMemoryNote(state_->path, state_->size));
  }
}

std::u16string PackageTextSource::ReadWhole() {
  std::u16string text = NewText();
  try {
    while (Append(text)) {
    }
  } catch (...) {
    state_->fault_in.reset();  // before the storage goes
    throw;
  }
  return text;
}

bool PackageTextSource::Append(std::u16string& text) {
  State& s = *state_;
  if (s.wanted == 0) return false;
  if (!s.form.utf16) {
    // Whole, in the text's own storage so that the package's bytes and its
    // text are never held at once: a piece at a time into the back half of
    // the storage and decoded from there into the front while the piece is
    // in cache. UTF-8 found invalid part-way is decoded again from its
    // start, so no part of it is final before the end.
    text.resize(s.length);
    char16_t* const out = text.data();
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(out) + s.length;
    EightBitDecoder decoder(*s.code_page, s.form.utf8, out);
    size_t filled = std::min(s.head_left.size(), s.wanted);
    std::memcpy(bytes, s.head_left.data(), filled);
    decoder.Add(std::span(bytes, filled));
    while (filled < s.wanted) {
      const size_t got = s.body->Read(
          bytes + filled, std::min(kChunkBytes, s.wanted - filled));
      if (got == 0) break;  // the file shrank while being read
      decoder.Add(std::span(bytes + filled, got));
      filled += got;
    }
    text.resize(decoder.Finish());
    s.wanted = 0;
    return true;
  }
  if (!s.fault_in) s.fault_in.emplace(text.data(), s.length * sizeof(char16_t));
  auto* const chunk = reinterpret_cast<uint8_t*>(s.chunk.get());
  size_t asked = 0;
  size_t got = 0;
  if (!s.head_left.empty()) {
    got = asked = std::min(s.head_left.size(), s.wanted);
    std::memcpy(chunk, s.head_left.data(), got);
    s.head_left = {};
  } else {
    asked = std::min(kChunkBytes, s.wanted);
    got = s.body->Read(chunk, asked);
  }
  // Fewer bytes than asked only at the file's end, which came early (the
  // file shrank while being read): an odd last byte is dropped.
  s.wanted = got < asked ? 0 : s.wanted - got;
  const size_t units = got / sizeof(char16_t);
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < units; ++i) {
      s.chunk[i] = static_cast<char16_t>((s.chunk[i] >> 8) | (s.chunk[i] << 8));
    }
  }
  text.append(s.chunk.get(), units);
  // Whole: the storage is the caller's from here on, to free when it will.
  if (s.wanted == 0) s.fault_in.reset();
  return units > 0;
}

std::u16string ReadPackageText(const std::string& path, const KeyTexts& keys,
                               const CodePage& code_page,
                               std::optional<uint8_t>* scramble_flag) {
  PackageTextSource source(path, keys, code_page);
  if (scramble_flag != nullptr) *scramble_flag = source.scramble_flag();
  return source.ReadWhole();
}

Error WithKeyTextHint(const Error& error, uint8_t flag) {
  return Error(error.code(),
               error.description() +
                   " (the package is scrambled and its text is no XML from "
                   "its start: the key text " +
                   KeySettingName(flag) +
                   " may not be the one it was scrambled with)");
}

void GetDecode(std::span<const uint8_t> package, std::vector<uint8_t>* plain,
               std::string_view key_suffix, int32_t flag,
               const KeyTexts& keys) {
  const Keystream keystream = MakeKeystream(key_suffix, flag, keys);
  const size_t body_size = package.size() - kHeaderSize;
  plain->resize(body_size);
  ApplyKeystream<-1>(package.data() + kHeaderSize, plain->data(), body_size,
                     keystream);
}

void Scramble(std::span<uint8_t> package, std::string_view key_suffix,
              int32_t flag, const KeyTexts& keys) {
  const Keystream keystream = MakeKeystream(key_suffix, flag, keys);
  uint8_t* body = package.data() + kHeaderSize;
  const size_t body_size = package.size() - kHeaderSize;
  ApplyKeystream<+1>(body, body, body_size, keystream);
}

}  // namespace korvella::package
