// ReadPackageText, and PackageTextSource a part at a time, read in pieces
// what ReadPackage and BytesToText read whole; every test holds them to
// their result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/text_decoding.h"
#include "tests/package/package_files.h"

namespace korvella::package {
namespace {

using testing_files::kKeys;
using testing_files::Package;
using testing_files::Scrambled;
using testing_files::TempPath;
using testing_files::WriteFile;

// Text-like bytes: mostly ASCII with high bytes mixed in, and a zero second
// byte when `utf16`.
std::vector<uint8_t> Body(size_t size, bool utf16, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> body(size);
  for (uint8_t& byte : body) {
    byte = static_cast<uint8_t>(random() % 8 == 0 ? 0x80 + random() % 128
                                                  : 0x20 + random() % 95);
  }
  if (size >= 2) body[1] = utf16 ? 0 : 'x';
  return body;
}

// UTF-8 of sequences of every length, after a mark, with `bad` bytes of
// 0xFF (not UTF-8) at the places given.
std::vector<uint8_t> Utf8Body(size_t size, uint32_t seed,
                              std::vector<size_t> bad = {}) {
  std::mt19937 random(seed);
  const std::string pieces[] = {"abc", "\xC3\xA9", "\xE2\x80\x93",
                                "\xF0\x9F\x98\x80", "<E Word=\"w\"/>\n"};
  std::vector<uint8_t> body = {0xEF, 0xBB, 0xBF};
  while (body.size() < size) {
    const std::string& piece = pieces[random() % 5];
    body.insert(body.end(), piece.begin(), piece.end());
  }
  for (const size_t at : bad) body.at(at) = 0xFF;
  return body;
}

TEST(ReadPackageTextTest, SameTextAsReadPackageThenBytesToText) {
  // Sizes around the reader's pieces (256 KiB) and the keystream's cycle.
  const size_t chunk = size_t{1} << 18;
  struct Case {
    std::string name;
    std::vector<uint8_t> package;
    int code_page = 1252;
  };
  std::vector<Case> cases = {
      {"plain UTF-16", Body(1000, true, 1)},
      {"plain UTF-16, odd length", Body(1001, true, 2)},
      {"plain ANSI", Body(1000, false, 3)},
      {"plain ANSI, 4 bytes", {'<', 'a', '/', '>'}},
      {"plain ANSI with a UTF-8 mark", {0xEF, 0xBB, 0xBF, '<', 0xE9, '/', '>'}},
      {"plain ANSI, only a mark and a byte", {0xEF, 0xBB, 0xBF, 'A'}},
      {"plain ANSI in 1251", Body(5000, false, 4), 1251},
      {"plain, flag-like byte 3", Package(300, 'u', "abcde", 'x')},
      {"scrambled U, one byte", Scrambled({'A'}, kFlagU)},
      {"scrambled R, two bytes of UTF-16", Scrambled({'A', 0}, kFlagR)},
      {"scrambled U, three bytes, a mark",
       Scrambled({0xEF, 0xBB, 0xBF}, kFlagU)},
      {"scrambled U, UTF-16, many pieces",
       Scrambled(Body(3 * chunk + 4983 + 1, true, 5), kFlagU)},
      {"scrambled R, ANSI, many pieces",
       Scrambled(Body(3 * chunk + 7, false, 6), kFlagR)},
      {"scrambled R, ANSI with a mark, one piece and a byte",
       Scrambled(
           [&] {
             std::vector<uint8_t> body = Body(chunk + 1, false, 7);
             body[0] = 0xEF, body[1] = 0xBB, body[2] = 0xBF;
             return body;
           }(),
           kFlagR)},
      {"plain UTF-16, exactly one piece", Body(chunk, true, 8)},
      {"plain UTF-16 after its mark, many pieces",
       [&] {
         std::vector<uint8_t> body = Body(2 * chunk + 3, true, 9);
         body[0] = 0xFF, body[1] = 0xFE;
         return body;
       }()},
      {"plain UTF-8, many pieces", Utf8Body(3 * chunk + 5, 10)},
      {"scrambled U, UTF-8, many pieces",
       Scrambled(Utf8Body(2 * chunk + 4983, 11), kFlagU)},
      // Not UTF-8 in the third piece: what was read as UTF-8 is read again
      // through the code page in the text's own storage.
      {"plain UTF-8 but for one byte far on",
       Utf8Body(3 * chunk + 5, 12, {2 * chunk + 100})},
      {"plain UTF-8 but for a byte near the end",
       Utf8Body(chunk + 9, 13, {chunk + 8})},
      {"plain UTF-8 but for the first byte after the mark",
       Utf8Body(chunk, 14, {3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile("text", c.package);
    const CodePage& code_page = CodePage::Get(c.code_page);
    const std::vector<uint8_t> plain = ReadPackage(path, kKeys);
    const std::u16string expected = BytesToText(plain, code_page);
    EXPECT_EQ(ReadPackageText(path, kKeys, code_page), expected);
    // Part by part, as a parse reads it, the text never moves: the values
    // parsed so far are read from where it stands.
    PackageTextSource source(path, kKeys, code_page);
    std::u16string text = source.NewText();
    const char16_t* const storage = text.data();
    int parts = 0;
    while (source.Append(text)) {
      ++parts;
      EXPECT_EQ(text.data(), storage);
    }
    EXPECT_EQ(text, expected);
    // UTF-16 comes as it is read, a piece at a time.
    const auto head = std::span(plain).first(
        std::min<size_t>(plain.size(), kTextHeadBytes));
    if (FormOfText(head, code_page).utf16 && plain.size() > 2 * chunk) {
      EXPECT_GT(parts, 2);
    }
  }
}

TEST(ReadPackageTextTest, FailsAsReadPackageDoes) {
  const std::string directory = TempPath("text-directory");
  std::filesystem::create_directory(directory);
  const std::string fifo = TempPath("text-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const KeyTexts only_u{kKeys.u, std::nullopt};
  const KeyTexts bad_u{"{01234567-89AB-CDEF-0123-456789ABCDE}", kKeys.r};
  struct Case {
    std::string path;
    KeyTexts keys = kKeys;
  };
  const Case cases[] = {
      {""},
      {TempPath("text-missing")},
      {TempPath("text-missing") + "/x"},
      {directory},
      {fifo},
      {WriteFile("text-bad-1", {})},
      {WriteFile("text-bad-2", {'<', 0, 'a'})},
      {WriteFile("text-bad-3", Package(8, kFlagU))},
      {WriteFile("text-bad-4", Package(250, kFlagR))},
      {WriteFile("text-bad-5", Package(251, kFlagR)), only_u},
      {WriteFile("text-bad-6", Package(251, kFlagU)), bad_u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<Error> expected;
    try {
      ReadPackage(c.path, c.keys);
    } catch (const Error& error) {
      expected = error;
    }
    ASSERT_TRUE(expected.has_value());
    try {
      ReadPackageText(c.path, c.keys, CodePage::Get(1252));
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), expected->code());
      EXPECT_EQ(error.description(), expected->description());
    }
  }
}

}  // namespace
}  // namespace korvella::package
