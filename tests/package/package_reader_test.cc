/*
 * Holds the reader to a key schedule worked out separately, then to its inverse, and then to whole
 * files. GetDecode is compared byte by byte with accumulators written down as constants, so a
 * mistake shared by Scramble and GetDecode still shows. Once that stands, Scramble can build the
 * scrambled files that ReadPackage is tried on. The rest covers plain packages, which come back
 * unchanged, the errors for bad paths, sizes and keys, and the form a key text must have.
 */
#include "package/package_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <random>

#include "common/error.h"
#include "package/package_format.h"
#include "tests/package/package_files.h"

namespace korvella::package {
namespace {

using testing_files::kKeys;
using testing_files::Package;
using testing_files::Scrambled;
using testing_files::TempPath;
using testing_files::WriteFile;

// The key suffix of the golden vectors; its 0xF1 catches a sign-extended
// character code.
constexpr std::string_view kSuffix = "S\xF1x-9";

// Accumulators worked out apart from the code, for kKeys and kSuffix:
//   def accs(key):
//       a = [0] * 11
//       for i in range(11):
//           for j in range(1, len(key) + 1):
//               a[i] += key[j - 1] * (i + 3) * (j * j + 2)
//           a[i] %= 49
//       return a
//   accs(b"{01234567-89AB-CDEF-0123-456789ABCDEF}" + b"S\xf1x-9")
//   accs(b"{ZYXWVUTS-rqpo-NMLK-jihg-FEDCBA987654}" + b"S\xf1x-9")
constexpr std::array<int, 11> kAccumulatorsU = {27, 36, 45, 5,  14, 23,
                                                32, 41, 1,  10, 19};
// Both tables can be checked by hand, since an entry is one sum over the key times i + 3, modulo
// 49. For R that sum is 27 modulo 49: 27 * 3 = 81 gives 32 at i = 0, and 27 * 4 = 108 gives 10 at
// i = 1. For U it is 9.
constexpr std::array<int, 11> kAccumulatorsR = {32, 10, 37, 15, 42, 20,
                                                47, 25, 3,  30, 8};

TEST(GetDecodeTest, OnePlainByteFromA251BytePackage) {
  // Body byte 5 at i = 1 uses accumulator (3 + 5) mod 11 = 8 plus 1:
  // U: (5 - (1 + 1)) = 3; R: (5 - (3 + 1)) = 1. The suffix "S\xF1x-8" gives
  // accumulator 8 = 24 under U, so (5 + 256 - 25) mod 256 = 236.
  struct Case {
    uint8_t flag;
    std::string_view suffix;
    uint8_t plain;
  };
  // The third case differs from the first in the last suffix character alone. It is character 43
  // of the key, after 38 of key text, so its weight in accumulator 8 is (43 * 43 + 2) * 11 =
  // 20361, or 26 modulo 49. One less of it turns 1 into 1 - 26 + 49 = 24.
  const Case cases[] = {
      {kFlagU, kSuffix, 3}, {kFlagR, kSuffix, 1}, {kFlagU, "S\xF1x-8", 236}};
  for (const Case& c : cases) {
    // The fill value 5 is also the one body byte, at offset 250. The unused header bytes hold 5 as
    // well, and must not affect the result.
    const std::string path =
        WriteFile("one_byte", Package(kHeaderSize + 1, c.flag, c.suffix, 5));
    EXPECT_EQ(ReadPackage(path, kKeys), std::vector<uint8_t>{c.plain})
        << "flag " << int(c.flag) << " suffix " << c.suffix;
  }
}

TEST(GetDecodeTest, EveryBodyByteFollowsTheKeySchedule) {
  // Long enough to cross the 453-byte position wrap and several keystream
  // cycles of 11 * 453 bytes, ending off any block boundary.
  constexpr size_t kBodySize = 3 * 4983 + 37;
  struct Case {
    uint8_t flag;
    const std::array<int, 11>& accumulators;
  };
  const Case cases[] = {{kFlagU, kAccumulatorsU}, {kFlagR, kAccumulatorsR}};
  for (const Case& c : cases) {
    std::vector<uint8_t> package =
        Package(kHeaderSize + kBodySize, c.flag, kSuffix);
    for (size_t m = 0; m < kBodySize; ++m) {
      package[kHeaderSize + m] = static_cast<uint8_t>(m * 7 + 3);
    }
    std::vector<uint8_t> plain;
    GetDecode(package, &plain, kSuffix, c.flag, kKeys);
    ASSERT_EQ(plain.size(), kBodySize);
    int wrong = 0;
    for (size_t i = 1; i <= kBodySize; ++i) {
      // The position i % 453 runs up to 452, so the sum can pass 256. Under U, i = 452 takes
      // accumulator 8 and gives 1 + 452 = 453, reduced to 197; at i = 453 the position is 0 again
      // and accumulator 0 gives 27.
      const int k = (c.accumulators[(3 * i + 5) % 11] + int(i % 453)) % 256;
      const int expected = (package[i + 249] + 256 - k) % 256;
      // The comparison comes first, so wrong counts mismatches alone. It goes on counting after
      // the fifth, but a broken schedule does not print thousands of lines.
      if (plain[i - 1] != expected && ++wrong <= 5) {
        ADD_FAILURE() << "flag " << int(c.flag) << " i " << i << ": "
                      << int(plain[i - 1]) << " != " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(GetDecodeTest, ScrambleIsItsInverse) {
  std::mt19937 random(7);
  for (const uint8_t flag : {kFlagU, kFlagR}) {
    for (const size_t body_size : {1, 15, 16, 17, 4983, 4984, 20000}) {
      std::vector<uint8_t> body(body_size);
      for (uint8_t& byte : body) byte = static_cast<uint8_t>(random());
      std::vector<uint8_t> package = Package(kHeaderSize, flag, kSuffix);
      package.insert(package.end(), body.begin(), body.end());
      // Scramble works in place, so the header has to be copied before the call.
      const std::vector<uint8_t> header(package.begin(),
                                        package.begin() + kHeaderSize);

      Scramble(package, kSuffix, flag, kKeys);
      EXPECT_TRUE(std::equal(header.begin(), header.end(), package.begin()));
      // Without this check, a Scramble and a GetDecode that both left the bytes alone would pass
      // the round trip.
      if (body_size > 16) {
        EXPECT_FALSE(std::equal(body.begin(), body.end(),
                                package.begin() + kHeaderSize));
      }
      std::vector<uint8_t> plain;
      GetDecode(package, &plain, kSuffix, flag, kKeys);
      EXPECT_EQ(plain, body) << "flag " << int(flag) << " size " << body_size;
    }
  }
}

TEST(ReadPackageTest, PlainPackageComesBackWhole) {
  // The values lie close to the real flags: lower-case letters, and the codes on either side of
  // 'U', which is 85. Size 4 is the smallest that has a byte 3; 300 would have room for a header
  // and a body.
  for (const int flag : {0, int{'u'}, int{'r'}, 84, 86, 255}) {
    for (const size_t size : {4, 300}) {
      const std::vector<uint8_t> bytes =
          Package(size, static_cast<uint8_t>(flag), "abcde", 'x');
      // No key texts: a plain package never needs one.
      EXPECT_EQ(ReadPackage(WriteFile("plain", bytes), KeyTexts{}), bytes)
          << "flag " << flag << " size " << size;
    }
  }
}

TEST(ReadPackageTest, ScrambledPackageLosesItsHeader) {
  const std::vector<uint8_t> body = {'<', 0, 'a', 0, '/', 0, '>', 0};
  const std::vector<uint8_t> package = Scrambled(body, kFlagR, kSuffix);
  // Only the key text of the package's own flag is needed.
  const KeyTexts only_r{std::nullopt, kKeys.r};
  EXPECT_EQ(ReadPackage(WriteFile("scrambled", package), only_r), body);
}

TEST(ReadPackageTest, FailuresSayWhatAndWhere) {
  const std::string missing = TempPath("missing");
  const std::string directory = TempPath("directory");
  std::filesystem::create_directory(directory);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so this case
  // would hang if the reader simply opened and read whatever it was given.
  const std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;  // from `bytes` when empty
    std::vector<uint8_t> bytes;
    KeyTexts keys;
    ErrorCode code;
    std::string says;
  };
  const KeyTexts bad_r{kKeys.u, "{01234567-89AB-CDEF-0123-456789ABCDE}"};
  // The sizes stand at the limits of the format: 4 bytes reach the flag, 9 complete the suffix,
  // 250 complete the header, and 251 is the first size with a body. The key cases use 251 so that
  // no size error comes first.
  const Case cases[] = {
      {"no path", "-", {}, kKeys, ErrorCode::kInvalidArgument, "no package"},
      {"missing", missing, {}, kKeys, ErrorCode::kFileNotFound, "No such"},
      {"in a missing folder",
       missing + "/x",
       {},
       kKeys,
       ErrorCode::kFileNotFound,
       "cannot open"},
      {"directory", directory, {}, kKeys, ErrorCode::kFileAccess, "directory"},
      {"fifo", fifo, {}, kKeys, ErrorCode::kFileAccess, "not a regular file"},
      {"empty", "", {}, kKeys, ErrorCode::kBadPackage, "empty"},
      {"3 bytes", "", {'<', 0, 'a'}, kKeys, ErrorCode::kBadPackage, "header"},
      {"scrambled, 4 bytes", "", Package(4, kFlagU), kKeys,
       ErrorCode::kBadPackage, "key suffix"},
      {"scrambled, 8 bytes", "", Package(8, kFlagR), kKeys,
       ErrorCode::kBadPackage, "key suffix"},
      {"scrambled, 9 bytes", "", Package(9, kFlagU), kKeys,
       ErrorCode::kBadPackage, "no body"},
      {"scrambled, 250 bytes", "", Package(250, kFlagR), kKeys,
       ErrorCode::kBadPackage, "no body"},
      {"U key unset", "", Package(251, kFlagU), KeyTexts{std::nullopt, kKeys.r},
       ErrorCode::kInvalidArgument, "KORVELLA_KEY_TEXT_U is not set"},
      {"R key unset", "", Package(251, kFlagR), KeyTexts{kKeys.u, std::nullopt},
       ErrorCode::kInvalidArgument, "KORVELLA_KEY_TEXT_R is not set"},
      {"R key malformed", "", Package(251, kFlagR), bad_r,
       ErrorCode::kInvalidArgument, "KORVELLA_KEY_TEXT_R is not a braced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path in the table means a file made from the bytes, so "-" stands for the case that
    // passes an empty path.
    const std::string path = c.path == "-"    ? ""
                             : c.path.empty() ? WriteFile("bad", c.bytes)
                                              : c.path;
    try {
      ReadPackage(path, c.keys);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_NE(error.description().find(c.says), std::string::npos)
          << error.description();
      EXPECT_NE(error.description().find(path), std::string::npos)
          << error.description();
    }
  }
}

TEST(ReadPackageTest, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = WriteFile("unreadable", Package(300, 0));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  try {
    ReadPackage(path, kKeys);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kFileAccess);
    EXPECT_NE(error.description().find(path + ": Permission denied"),
              std::string::npos)
        << error.description();
  }
}

TEST(CheckedKeyTextTest, OnlyBracedGuidsOfLettersAndDigits) {
  const std::string good[] = {
      "{01234567-89AB-CDEF-0123-456789ABCDEF}",
      "{zzzzzzzz-yyyy-xxxx-wwww-vvvvvvvvvvvv}",
  };
  for (const std::string& key : good) {
    EXPECT_EQ(CheckedKeyText(kFlagU, KeyTexts{key, std::nullopt}), key);
  }
  // Five of these keep the right length of 38 bytes, so a length check alone would let them
  // through. The last one does so because 'é' takes two bytes, filling the final group up to 12.
  const std::string bad[] = {
      "",
      "{01234567-89AB-CDEF-0123-456789ABCDEF",         // no closing brace
      "01234567-89AB-CDEF-0123-456789ABCDEF00",        // no braces
      "{01234567-89AB-CDEF-0123-456789ABCDEF0}",       // 39 characters
      "{0123456-789AB-CDEF-0123-456789ABCDEF}",        // group of 7
      "{01234567-89AB-CDEF-0123_456789ABCDEF}",        // not a hyphen
      "{01234567-89AB-CD F-0123-456789ABCDEF}",        // a space
      "{01234567-89AB-CDEF-0123-456789ABCD\xC3\xA9}",  // 'é' in UTF-8
  };
  for (const std::string& key : bad) {
    try {
      CheckedKeyText(kFlagR, KeyTexts{std::nullopt, key});
      ADD_FAILURE() << "accepted " << key;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kInvalidArgument);
      EXPECT_NE(error.description().find("KORVELLA_KEY_TEXT_R"),
                std::string::npos);
      // Searching for an empty string succeeds at position 0, so the empty key would fail this
      // check whatever the description said.
      if (!key.empty()) {
        EXPECT_EQ(error.description().find(key), std::string::npos)
            << "the key text must not be shown";
      }
    }
  }
}

}  // namespace
}  // namespace korvella::package
