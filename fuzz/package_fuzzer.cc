// The package reader on arbitrary file contents: PlainPackageBytes (what
// ReadPackage does once the file is read) and GetDecode, once with both key
// texts set and once with none.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "fuzz/fuzz_check.h"
#include "package/package_format.h"
#include "package/package_reader.h"

namespace korvella::package {
namespace {

// CheckRead tells the two sets apart by address, so it must be given these very objects, not
// copies.
const KeyTexts kKeys{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                     "{fuzzKEYr-0000-1111-2222-333333333333}"};
const KeyTexts kNoKeys{};

// The de-scrambling formula one byte at a time, against the block-wise
// keystream of the reader.
std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t>& package,
                                     const std::string& key_text) {
  const std::string key =
      key_text +
      std::string(package.begin() + kKeySuffixOffset,
                  package.begin() + kKeySuffixOffset + kKeySuffixLength);
  int64_t accumulators[kAccumulatorCount] = {};
  for (int i = 0; i < kAccumulatorCount; ++i) {
    for (size_t j = 1; j <= key.size(); ++j) {
      // Positions count from 1 and bytes are unsigned: a first "{" (123) adds 123 * 3 * 3 = 1107
      // to accumulator 0.
      accumulators[i] += int64_t{static_cast<uint8_t>(key[j - 1])} * (i + 3) *
                         static_cast<int64_t>(j * j + 2);
    }
    accumulators[i] %= kAccumulatorModulus;
  }
  std::vector<uint8_t> plain;
  for (size_t i = 1; kHeaderSize + i <= package.size(); ++i) {
    const int64_t shift = accumulators[(3 * i + 5) % kAccumulatorCount] +
                          static_cast<int64_t>(i % kKeystreamPeriod);
    // The difference may be negative; the cast wraps it modulo 256, so byte 5 with shift 10 gives
    // 251.
    plain.push_back(
        static_cast<uint8_t>(package[kHeaderSize + i - 1] - shift % 256));
  }
  return plain;
}

void CheckRead(const std::vector<uint8_t>& bytes, const KeyTexts& keys) {
  std::vector<uint8_t> plain;
  const std::optional<Error> error = fuzz::Raised(
      [&] { plain = PlainPackageBytes(bytes, "fuzz input", keys); });
  // An input too short to hold the flag byte counts as plain, like one with any other flag.
  const bool scrambled =
      bytes.size() > kFlagOffset &&
      (bytes[kFlagOffset] == kFlagU || bytes[kFlagOffset] == kFlagR);
  if (error) {
    // kInvalidArgument is accepted just where a key text was needed and none was set; every other
    // failure must be kBadPackage.
    FUZZ_CHECK(error->code() == ErrorCode::kBadPackage ||
               (error->code() == ErrorCode::kInvalidArgument && scrambled &&
                &keys == &kNoKeys));
    FUZZ_CHECK(error->description().find("fuzz input") != std::string::npos);
    return;
  }
  // An empty input must have ended in an error above.
  FUZZ_CHECK(!bytes.empty());
  if (!scrambled) {
    FUZZ_CHECK(plain == bytes);
    return;
  }
  // Checked before a key text is dereferenced, since kNoKeys has none. A scrambled input that was
  // read must also have at least one byte after its header.
  FUZZ_CHECK(&keys == &kKeys && bytes.size() > kHeaderSize);
  const std::string& key_text =
      *(bytes[kFlagOffset] == kFlagU ? keys.u : keys.r);
  FUZZ_CHECK(plain == ReferenceDecode(bytes, key_text));

  // Scrambling the plain bytes under the same header gives the file back.
  std::vector<uint8_t> again(bytes.begin(), bytes.begin() + kHeaderSize);
  again.insert(again.end(), plain.begin(), plain.end());
  const std::string suffix(
      reinterpret_cast<const char*>(bytes.data() + kKeySuffixOffset),
      kKeySuffixLength);
  // The key is the key text followed by the suffix, so the suffix comes from the file's own
  // header. This checks Scramble as the inverse of the reader, where the comparison above checks
  // the reader alone.
  Scramble(again, suffix, bytes[kFlagOffset], keys);
  FUZZ_CHECK(again == bytes);
}

}  // namespace
}  // namespace korvella::package

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvella::package;
  const std::vector<uint8_t> bytes(data, data + size);
  // Both runs see the same bytes: a plain input must read alike in each, while a scrambled one
  // must fail in the second.
  CheckRead(bytes, kKeys);
  CheckRead(bytes, kNoKeys);
  return 0;
}
