/*
 * Turns XML text into packages and reads them back, expecting the same text for the listed
 * combinations of text, encoding and flag. The same options also drive a PackageWriter fed in
 * small pieces, whose bytes must equal what BuildPackage returned. A table of refusals holds input
 * that would be read back as something else, or that the chosen options or keys cannot handle, and
 * expects an Error with a telling description. A last test stops a writer in the middle of a piece
 * to see how much it took.
 */
#include "package/package_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/text.h"
#include "package/package_format.h"
#include "package/text_decoding.h"
#include "tests/package/package_files.h"

namespace korvella::package {
namespace {

using testing_files::kKeys;
using testing_files::WriteFile;

// Over 453 characters, so that scrambled bodies pass the keystream's
// position wrap in every encoding.
std::string LongXml(const std::string& word) {
  std::string xml = "<Dictionary DictionaryName=\"" + word + "\">\n";
  // An entry line has at least 18 characters besides the word, so 40 of them come to 720 or more.
  // Even at one byte a character that is past position 453.
  for (int i = 0; i < 40; ++i) {
    xml += "<Entry Word=\"" + word + std::to_string(i) + "\"/>\n";
  }
  return xml + "</Dictionary>\n";
}

TEST(BuildPackageTest, ReadsBackInEveryEncodingAndFlag) {
  struct Text {
    std::string xml;
    int code_page;
  };
  const Text texts[] = {
      {"<a/>", 1252},
      {LongXml("caf\xC3\xA9 \xE2\x82\xAC"), 1252},                  // café €
      {LongXml("\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE"), 1251},  // слово
      // In code page 1252, "Ã©" is the bytes of "é" in UTF-8; the "é" after
      // it is no UTF-8, so the whole text is read through the code page,
      // however far apart the two stand.
      {LongXml("\xC3\x83\xC2\xA9 \xC3\xA9"), 1252},
      {LongXml("\xC3\x83\xC2\xA9" + std::string(100000, 'x') + "\xC3\xA9"),
       1252},
  };
  const TextEncoding encodings[] = {TextEncoding::kUtf16Le, TextEncoding::kAnsi,
                                    TextEncoding::kAnsiWithMark};
  // Without a flag the package is plain: no header and no scrambling. The two flags choose between
  // the key texts kKeys.u and kKeys.r.
  const std::optional<uint8_t> flags[] = {std::nullopt, kFlagU, kFlagR};
  for (const Text& text : texts) {
    for (const TextEncoding encoding : encodings) {
      for (const std::optional<uint8_t> flag : flags) {
        SCOPED_TRACE(testing::Message()
                     << text.xml.substr(0, 40) << " encoding " << int(encoding)
                     << " flag " << int(flag.value_or(0)));
        const PackageOptions options{encoding, text.code_page, flag, "k3y!9"};
        const std::vector<uint8_t> package =
            BuildPackage(text.xml, options, kKeys);
        // The same text given piece by piece.
        const std::u16string text16 = FromUtf8(text.xml);
        PackageWriter writer(options, kKeys);
        for (size_t at = 0; at < text16.size(); at += 7) {
          // substr stops at the end of the text, so the last piece may be shorter than 7 units.
          // With a flag, the writer must carry its keystream position from one piece to the next,
          // or the bytes would differ from BuildPackage's.
          const std::u16string_view piece =
              std::u16string_view(text16).substr(at, 7);
          ASSERT_EQ(writer.Append(piece), piece.size());
        }
        EXPECT_EQ(std::move(writer).Finish(), package);
        const std::vector<uint8_t> plain =
            ReadPackage(WriteFile("built", package), kKeys);
        EXPECT_EQ(BytesToText(plain, CodePage::Get(text.code_page)),
                  FromUtf8(text.xml));
        if (flag) {
          // The header of a scrambled package is zero but for the flag at byte 3 and the suffix at
          // bytes 4 to 8, and it stays unscrambled. A plain package starts with its text, hence
          // the test for a flag.
          std::vector<uint8_t> header(kHeaderSize, 0);
          header[kFlagOffset] = *flag;
          std::copy_n("k3y!9", 5, header.begin() + kKeySuffixOffset);
          EXPECT_TRUE(
              std::equal(header.begin(), header.end(), package.begin()));
        }
      }
    }
  }
}

TEST(BuildPackageTest, UtfSixteenKeepsCharactersBeyondAnyCodePage) {
  const std::string xml = "<a>\xF0\x9F\x98\x80 \xE4\xB8\xAD</a>";  // 😀 中
  const std::vector<uint8_t> package = BuildPackage(xml, {}, kKeys);
  // The default options give plain UTF-16, so the package can go to BytesToText without
  // ReadPackage. The zero second byte of '<' marks it as UTF-16, and code page 1252 plays no part.
  EXPECT_EQ(BytesToText(package, CodePage::Get(1252)), FromUtf8(xml));
}

TEST(BuildPackageTest, DropsTheUtf8MarkOfTheXmlFile) {
  const std::vector<uint8_t> package =
      BuildPackage("\xEF\xBB\xBF<a/>", {}, kKeys);
  EXPECT_EQ(package, (std::vector<uint8_t>{'<', 0, 'a', 0, '/', 0, '>', 0}));
}

TEST(BuildPackageTest, RefusesWhatWouldNotReadBack) {
  struct Case {
    const char* name;
    std::string xml;
    PackageOptions options;
    KeyTexts keys;
    std::string says;
  };
  const PackageOptions ansi{TextEncoding::kAnsi, 1252, std::nullopt, ""};
  const PackageOptions scrambled_u{TextEncoding::kUtf16Le, 1252, kFlagU,
                                   "abcde"};
  // Several cases are refused for how their bytes would be read. U+0410 first in UTF-16 is 10 04,
  // whose second byte is not the zero that tells UTF-16 from ANSI. "ï»" in 1252 is EF BB, which
  // the reader drops together with the byte after it. "Ã©" is C3 A9, which reads as "é" once a
  // mark or declaration lets UTF-8 be tried. "<WORDS/>" has 'R' at byte 3, the place of the flag,
  // so a plain package would pass for a scrambled one.
  const Case cases[] = {
      {"invalid UTF-8", "<a>\n\xFF</a>", {}, kKeys, "not valid UTF-8 (line 2)"},
      {"encoded surrogate",
       "<a>\xED\xA0\x80</a>",
       {},
       kKeys,
       "not valid UTF-8"},
      {"empty", "", {}, kKeys, "empty"},
      {"only a mark", "\xEF\xBB\xBF", {}, kKeys, "empty"},
      {"Cyrillic in 1252", "<a>\n  \xD0\x90</a>", ansi, kKeys,
       "U+0410 (\xD0\x90) at line 2, column 3 cannot be written in code page "
       "1252"},
      {"outside the BMP", "<a>\xF0\x9F\x98\x80</a>", ansi, kKeys,
       "U+1F600 (\xF0\x9F\x98\x80) at line 1, column 4"},
      {"UTF-16 beginning above U+00FF",
       "\xD0\x90<a/>",
       {},
       kKeys,
       "begins with U+0410"},
      {"ANSI beginning with the mark's characters", "\xC3\xAF\xC2\xBB<a/>",
       ansi, kKeys, "UTF-8 mark"},
      {"ANSI that is UTF-8 too, after a UTF-8 declaration",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\x83\xC2\xA9</a>",
       ansi, kKeys,
       "code page 1252 are also valid UTF-8, which the installer reads as "
       "UTF-8 because the XML declaration names UTF-8"},
      {"ANSI after a mark that is UTF-8 too, beyond the first piece",
       "<a>" + std::string(100000, 'x') + "\xC3\x83\xC2\xA9</a>",
       {TextEncoding::kAnsiWithMark, 1252, std::nullopt, ""},
       kKeys,
       "because they follow a UTF-8 mark"},
      {"plain ANSI with 'R' at byte 3", "<WORDS/>", ansi, kKeys,
       "byte 3 of the plain package would be 'R'"},
      {"scrambled without the key text", "<a/>", scrambled_u,
       KeyTexts{std::nullopt, kKeys.r}, "KORVELLA_KEY_TEXT_U is not set"},
      {"short key suffix",
       "<a/>",
       {TextEncoding::kUtf16Le, 1252, kFlagR, "abcd"},
       kKeys,
       "key suffix"},
      {"non-ASCII key suffix",
       "<a/>",
       {TextEncoding::kUtf16Le, 1252, kFlagR, "abc\xC3\xA9"},
       kKeys,
       "key suffix"},
      {"unknown flag",
       "<a/>",
       {TextEncoding::kUtf16Le, 1252, 'X', "abcde"},
       kKeys,
       "flag"},
      {"unknown code page",
       "<a/>",
       {TextEncoding::kAnsi, 437, std::nullopt, ""},
       kKeys,
       "code page 437"},
  };
  for (const Case& c : cases) {
    try {
      BuildPackage(c.xml, c.options, c.keys);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& error) {
      // Bad text, bad options and an unset key text share one error code, so it is the description
      // that tells the cases apart.
      EXPECT_EQ(error.code(), ErrorCode::kInvalidArgument) << c.name;
      EXPECT_NE(error.description().find(c.says), std::string::npos)
          << c.name << ": " << error.description();
    }
  }
}

TEST(PackageWriterTest, StopsAtACharacterTheCodePageCannotHold) {
  PackageWriter writer({TextEncoding::kAnsi, 1252, std::nullopt, ""}, kKeys);
  EXPECT_EQ(writer.Append(u"<a>"), 3u);
  // Append returns how many units it took: the euro sign goes in, and the 'x' after the refused
  // character is not looked for. The size is then 3 + 1 = 4 bytes, with nothing written for the
  // refused character.
  EXPECT_EQ(writer.Append(u"\u20AC\u0410x"), 1u);  // € is in 1252, А is not
  EXPECT_EQ(writer.size(), 4u);
}

}  // namespace
}  // namespace korvella::package
