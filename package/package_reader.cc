#include "package/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "package/package_format.h"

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

// out[t] = in[t] + sign * keystream[t mod cycle], wrapping modulo 256. `in`
// and `out` may be the same buffer.
template <int sign>
void ApplyKeystream(const uint8_t* in, uint8_t* out, size_t size,
                    const Keystream& keystream) {
  for (size_t start = 0; start < size; start += kKeystreamCycle) {
    const size_t length = std::min(kKeystreamCycle, size - start);
    const uint8_t* from = in + start;
    uint8_t* to = out + start;
    size_t t = 0;
    for (; t + kLanes <= length; t += kLanes) {
      // Going through a local block makes aliasing of `in` and `out`
      // irrelevant to the vectoriser.
      uint8_t block[kLanes];
      std::memcpy(block, from + t, kLanes);
      for (size_t lane = 0; lane < kLanes; ++lane) {
        block[lane] =
            static_cast<uint8_t>(block[lane] + sign * keystream[t + lane]);
      }
      std::memcpy(to + t, block, kLanes);
    }
    for (; t < length; ++t) {
      to[t] = static_cast<uint8_t>(from[t] + sign * keystream[t]);
    }
  }
}

std::string SystemMessage(int error) { return std::strerror(error); }

// The whole file, read in one step. Opening without blocking and refusing
// anything but a regular file keeps a FIFO or a device from hanging the read.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const ErrorCode code = (error == ENOENT || error == ENOTDIR)
                               ? ErrorCode::kFileNotFound
                               : ErrorCode::kFileAccess;
    throw Error(code,
                "cannot open package " + path + ": " + SystemMessage(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info;
  if (::fstat(fd, &info) != 0) {
    throw Error(ErrorCode::kFileAccess,
                "cannot read package " + path + ": " + SystemMessage(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    throw Error(ErrorCode::kFileAccess,
                "cannot read package " + path + ": " + SystemMessage(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    throw Error(ErrorCode::kFileAccess,
                "cannot read package " + path + ": not a regular file");
  }

  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorCode::kFileAccess,
                  "cannot read package " + path + ": " + SystemMessage(errno));
    }
    if (got == 0) break;  // the file shrank while being read
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::string SizeNote(size_t size) {
  return " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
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
  if (path.empty()) {
    throw Error(ErrorCode::kInvalidArgument, "no package path given");
  }
  return PlainPackageBytes(ReadWholeFile(path), path, keys);
}

std::vector<uint8_t> PlainPackageBytes(std::vector<uint8_t> bytes,
                                       const std::string& path,
                                       const KeyTexts& keys) {
  if (bytes.empty()) {
    throw Error(ErrorCode::kBadPackage, "package " + path + " is empty");
  }
  if (bytes.size() <= kFlagOffset) {
    throw Error(ErrorCode::kBadPackage, "package " + path +
                                            " is too short for its header" +
                                            SizeNote(bytes.size()));
  }
  const uint8_t flag = bytes[kFlagOffset];
  if (!IsScrambleFlag(flag)) return bytes;

  if (bytes.size() < kKeySuffixOffset + kKeySuffixLength) {
    throw Error(ErrorCode::kBadPackage, "scrambled package " + path +
                                            " is too short for its key suffix" +
                                            SizeNote(bytes.size()));
  }
  if (bytes.size() <= kHeaderSize) {
    throw Error(ErrorCode::kBadPackage,
                "scrambled package " + path + " has no body after its " +
                    std::to_string(kHeaderSize) + "-byte header" +
                    SizeNote(bytes.size()));
  }
  try {
    CheckedKeyText(flag, keys);
  } catch (const Error& error) {
    throw error.WithContext("cannot de-scramble package " + path);
  }
  const std::string key_suffix(
      reinterpret_cast<const char*>(bytes.data() + kKeySuffixOffset),
      kKeySuffixLength);
  std::vector<uint8_t> plain;
  GetDecode(bytes, &plain, key_suffix, flag, keys);
  return plain;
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
