/*
 * Tests reading dictd dictionaries, from the small parts (numbers, headword folding, splitting a
 * text into word and meaning) up to whole dictionaries on disk. WriteDictionary lays texts into a
 * body, plain or compressed, and writes an index pointing into it; the reader is then opened by
 * path and read to its end. The failure test starts from such a pair, overwrites the index,
 * damages the body's bytes and looks for the place and reason in the error. The calls within one
 * test run share a folder, so a name used again replaces the earlier files.
 */
#include "tools/pack/dictd_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "tests/support/program.h"
#include "tests/tools/dictd_files.h"

namespace korvella::pack {
namespace {

namespace fs = std::filesystem;
using testing_files::DictdNumber;
using testing_files::Gzip;

// The first is written as .dict, the other two as .dict.dz: kDictzip with separately inflatable
// chunks and their sizes in the header, kGzip as one stream without that table.
enum class BodyKind { kPlain, kDictzip, kGzip };

// One index line: a headword and the number of its text in the body.
struct IndexLine {
  std::string headword;
  // Position in the list of texts; two lines may share one, as a word with two spellings does.
  size_t text;
};

// Writes NAME.index and NAME.dict (or .dict.dz) in the test's folder: the
// texts laid end to end in the body, an index line for each of `lines` in
// their order. Returns the index's path.
std::string WriteDictionary(const std::string& name,
                            const std::vector<std::string>& texts,
                            const std::vector<IndexLine>& lines,
                            BodyKind kind) {
  // Made on the first call and kept, so later calls find the files of earlier ones.
  static fs::path folder;
  if (folder.empty()) folder = testing_support::ScratchFolder("dictd_");
  std::string body;
  std::vector<std::string> places;
  for (const std::string& text : texts) {
    // The offset is the body's size before the text is added. For the texts "a\nb\n" and "c\nd\n"
    // the places are A, E and E, E: 4 bytes at 0 and 4 bytes at 4.
    places.push_back(DictdNumber(body.size()) + "\t" +
                     DictdNumber(text.size()));
    body += text;
  }
  std::string index;
  for (const IndexLine& line : lines) {
    index += line.headword + "\t" + places.at(line.text) + "\n";
  }
  const fs::path stem = folder / name;
  // A body left by an earlier call with the same name but another kind would otherwise lie beside
  // the new one, and the reader could open the wrong file.
  fs::remove(stem.string() + ".dict");
  fs::remove(stem.string() + ".dict.dz");
  testing_support::WriteFile(stem.string() + ".index", index);
  if (kind == BodyKind::kPlain) {
    testing_support::WriteFile(stem.string() + ".dict", body);
  } else {
    // Chunks of 16 bytes are so short that entries cross chunk borders even in a small body.
    testing_support::WriteFile(stem.string() + ".dict.dz",
                               Gzip(body, kind == BodyKind::kDictzip ? 16 : 0));
  }
  return stem.string() + ".index";
}

std::vector<SourceEntry> ReadAll(DictdDictionary& dictionary) {
  std::vector<SourceEntry> entries;
  SourceEntry entry;
  while (dictionary.Next(entry)) entries.push_back(entry);
  return entries;
}

TEST(DictdNumberTest, ReadsBase64DigitsMostSignificantFirst) {
  struct Case {
    std::string digits;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"A", 0},
      {"B", 1},
      {"a", 26},
      {"0", 52},
      {"+", 62},
      {"/", 63},
      {"BA", 64},
      {"GHAt", ((6 * 64 + 7) * 64 + 0) * 64 + 45},
      {"H//////////", (uint64_t{8} << 60) - 1},  // 2^63 - 1
      {"I//////////", std::nullopt},             // past 2^63
      {"", std::nullopt},
      {"B=", std::nullopt},
      {"B A", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDictdNumber(c.digits), c.value) << c.digits;
  }
}

TEST(FoldHeadwordTest, KeepsLettersAndDigitsInLowerCase) {
  struct Case {
    std::string text;
    std::string folded;
  };
  // Punctuation vanishes without leaving a blank, so 1,3-D closes up to 13d, while runs of white
  // space shrink to one blank and those at the ends go. Lower-casing does not otherwise convert: ß
  // does not become ss, full-width letters stay full-width, and a capital sigma becomes the
  // ordinary small one. Outside the BMP a character still counts by its kind: the ideograph is
  // kept, the emoji dropped.
  const Case cases[] = {
      {"\xE2\x80\xA6 aber dalli!", "aber dalli"},  // … aber dalli!
      {"1,3-Dihydroxyaceton", "13dihydroxyaceton"},
      {"heißen. / Aber", "heißen aber"},
      {"  A \t B  ", "a b"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x89", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9"},
      {"\xC5\x81\xC3\x93\x44\xC5\xB9", "\xC5\x82\xC3\xB3\x64\xC5\xBA"},  // ŁÓDŹ
      {"\xCE\x91\xCE\x92\xCE\xA3", "\xCE\xB1\xCE\xB2\xCF\x83"},  // ΑΒΣ
      {"\xD0\x9C\xD0\x81\xD0\xAF", "\xD0\xBC\xD1\x91\xD1\x8F"},  // МЁЯ
      {"\xEF\xBC\xA6\xEF\xBD\x8F", "\xEF\xBD\x86\xEF\xBD\x8F"},  // Ｆｏ
      {"\xE4\xB8\xAD\xE9\xBB\x92\xE3\x83\xBB",
       "\xE4\xB8\xAD\xE9\xBB\x92"},              // 中黒・
      {"\xF0\x9F\x98\x80x", "x"},                // 😀x
      {"\xF0\xA0\xAE\x9F", "\xF0\xA0\xAE\x9F"},  // 𠮟 outside the BMP
      {"\xE2\x82\xAC 5", "5"},                   // € 5
      {"?!", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(FoldHeadword(FromUtf8(c.text))), c.folded) << c.text;
  }
}

TEST(SplitDictdTextTest, TheFirstLineGivesTheWordAsPrinted) {
  struct Case {
    const char* what;
    std::string headword;
    std::string text;
    std::string word;
    std::string meaning;
  };
  // The word is the beginning of the first line that folds to the same text as the headword, with
  // punctuation attached to it: "… aber dalli!" matches " aber dalli", and /x/ begins the meaning.
  // A mark after a blank, like (´), belongs to the meaning. The match has to end where a printed
  // word ends, so ab does not split abc. Without a match, or with an empty headword, the headword
  // is the word and the whole text the meaning. Line ends at the close of the text are dropped,
  // but indentation at the start of a meaning line is kept.
  const Case cases[] = {
      {"a folded headword printed with its pronunciation", "abblitzen lassen",
       "abblitzen lassen /\xCB\x88"
       "apbl/ <v>\nrebuff sb.\n\n",
       "abblitzen lassen",
       "/\xCB\x88"
       "apbl/ <v>\nrebuff sb."},
      {"punctuation the index dropped", " aber dalli",
       "\xE2\x80\xA6 aber dalli! /x/\n\xE2\x80\xA6 and pronto!\n",
       "\xE2\x80\xA6 aber dalli!", "/x/\n\xE2\x80\xA6 and pronto!"},
      {"letter case the index folded", "13dihydroxyaceton",
       "1,3-Dihydroxyaceton\n [chem.] acetone\n", "1,3-Dihydroxyaceton",
       " [chem.] acetone"},
      {"the first line is the headword alone, a blank line after it", "abandon",
       "abandon\n\n     n 1: the trait\n", "abandon", "     n 1: the trait"},
      {"a multi-line meaning with a tab and CR LF line ends", "Haus",
       "Haus\r\nhouse\r\n\tbuilding\r\n", "Haus", "house\r\n\tbuilding"},
      {"no headword line", "bgb",
       "B\xC3\xBCrgerliches Gesetzbuch (BGB)\nCivil Code\n", "bgb",
       "B\xC3\xBCrgerliches Gesetzbuch (BGB)\nCivil Code"},
      {"the headword ends inside a printed word", "ab", "abc /x/\ny\n", "ab",
       "abc /x/\ny"},
      {"an empty index headword", "", "? /x/\ny\n", "", "? /x/\ny"},
      {"an index that kept the headword as printed", "Akut-Zeichen",
       "Akut-Zeichen (\xC2\xB4)\nacute\n", "Akut-Zeichen", "(\xC2\xB4)\nacute"},
      {"the headword and nothing else", "Haus", "Haus\n", "Haus", ""},
      {"no text at all", "Haus", "", "Haus", ""},
  };
  for (const Case& c : cases) {
    const SourceEntry entry = SplitDictdText(c.headword, c.text);
    EXPECT_EQ(entry.word, c.word) << c.what;
    EXPECT_EQ(entry.meaning, c.meaning) << c.what;
  }
}

// The texts of a small dictionary with the shapes that matter, and its index
// in an order of its own: the body is not in the index's order.
const std::vector<std::string> kTexts = {
    "00-database-short\n     Test German-English ver. 0.3\n",
    "Test dictionary\n\nMaintainer: Me\n",
    "https://example.org/\n",
    "\n",
    "Stra\xC3\x9F"
    "e /\xCA\x83tra\xCB\x90s\xC9\x99/ <fem>\nstreet\n"
    "\t\"road\" & <way>\n\n",
    "Bank /ba\xC5\x8Bk/\nbank\n",
    "Bank /ba\xC5\x8Bk/\nbench\n",
    "   n 1: no headword line here\n",
};
const std::vector<IndexLine> kIndex = {
    {"00-database-short", 0},
    {"bank", 5},
    {"bank", 6},
    {"00databaseinfo", 1},
    {"strasse", 4},
    {"stra\xC3\x9F"
     "e",
     4},
    {"zzz", 7},
    {"00databaseurl", 2},
    {"00databaseutf8", 3},
};

TEST(DictdDictionaryTest, ReadsEveryIndexLineInOrderFromEitherBody) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Bank", "/ba\xC5\x8Bk/\nbank"},
      {"Bank", "/ba\xC5\x8Bk/\nbench"},
      // The index folded "ß" to "ss": its headword is kept.
      {"strasse",
       "Stra\xC3\x9F"
       "e /\xCA\x83tra\xCB\x90s\xC9\x99/ <fem>\nstreet\n"
       "\t\"road\" & <way>"},
      {"Stra\xC3\x9F"
       "e",
       "/\xCA\x83tra\xCB\x90s\xC9\x99/ <fem>\nstreet\n\t\"road\" & <way>"},
      {"zzz", "   n 1: no headword line here"},
  };
  for (const BodyKind kind :
       {BodyKind::kPlain, BodyKind::kDictzip, BodyKind::kGzip}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The same name serves all three kinds, so each round replaces the body of the one before.
    const std::string path =
        WriteDictionary("test-deu-eng", kTexts, kIndex, kind);
    DictdDictionary dictionary(path, nullptr);
    // Nine index lines less the four that describe the dictionary.
    EXPECT_EQ(dictionary.entry_count(), expected.size());
    EXPECT_EQ(dictionary.stem(), "test-deu-eng");
    const std::vector<Attribute> attributes = dictionary.Attributes();
    ASSERT_EQ(attributes.size(), 4u);
    EXPECT_EQ(attributes[0].name, "DictionaryName");
    // The short name is split at "ver.": what follows it becomes the Version attribute.
    EXPECT_EQ(attributes[0].value, "Test German-English");
    EXPECT_EQ(attributes[1].name, "Version");
    EXPECT_EQ(attributes[1].value, "0.3");
    EXPECT_EQ(attributes[2].name, "Description");
    EXPECT_EQ(attributes[2].value, "Test dictionary\n\nMaintainer: Me");
    EXPECT_EQ(attributes[3].name, "Website");
    EXPECT_EQ(attributes[3].value, "https://example.org/");

    const std::vector<SourceEntry> entries = ReadAll(dictionary);
    ASSERT_EQ(entries.size(), expected.size());
    // Lines of the index file, counted from 1 and including the descriptive ones that are passed
    // over.
    const uint64_t lines[] = {2, 3, 5, 6, 7};
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].word, expected[i].first) << i;
      EXPECT_EQ(entries[i].meaning, expected[i].second) << i;
      EXPECT_EQ(entries[i].line, lines[i]) << i;
    }
    // The index ends with two descriptive lines that yield no entry, and progress still has to
    // arrive at 1.
    EXPECT_EQ(dictionary.Progress(), 1);
  }
}

TEST(DictdDictionaryTest, TheIndexOrItsBodyNamesTheDictionary) {
  const std::string index =
      WriteDictionary("named-by", kTexts, kIndex, BodyKind::kDictzip);
  const std::string stem = index.substr(0, index.size() - 6);
  // The plain .dict does not exist here, yet its path still leads to the index and to the
  // compressed body.
  for (const std::string& path : {stem + ".dict.dz", stem + ".dict", stem}) {
    DictdDictionary dictionary(path, nullptr);
    EXPECT_EQ(dictionary.index_path(), index) << path;
    EXPECT_EQ(dictionary.body_path(), stem + ".dict.dz") << path;
  }
}

// What an error says: its text must hold each of `says`.
void ExpectError(const std::string& path, const std::vector<std::string>& says,
                 const std::string& what) {
  // Opening and reading share one try, so the error may come from either step. The parts are
  // looked for separately because the folder's path can stand between them.
  try {
    DictdDictionary dictionary(path, nullptr);
    ReadAll(dictionary);
    ADD_FAILURE() << what << ": no error";
  } catch (const Error& error) {
    for (const std::string& part : says) {
      EXPECT_NE(error.description().find(part), std::string::npos)
          << what << ": " << error.description();
    }
  }
}

TEST(DictdDictionaryTest, BrokenInputIsAnErrorAtItsPlace) {
  const std::vector<std::string> texts = {"a\nb\n", "c\nd\n"};
  const std::string good_line = "c\tAAAE\tAAE\n";  // 4 bytes at byte 4
  struct Case {
    const char* what;
    std::string index;
    BodyKind kind;
    // Applied to the body file's bytes.
    std::function<void(std::string&)> damage;
    std::vector<std::string> says;
  };
  const auto none = [](std::string&) {};
  // The body is 8 bytes long. E and F mean offset 4 and length 5, ending at 9; J is offset 9,
  // refused even for a length of 0. The bytes of a .dz are damaged after compression: its last 8
  // are the checksum and the text's length, so cutting 6 ends the file inside the checksum, and
  // the fifth byte from the end belongs to the checksum, where one flipped bit fails the data
  // check. In the plain body, byte 1 lies in the first text, which good_line does not use.
  const Case cases[] = {
      {"bad base 64",
       good_line + "a\tA?\tE\n",
       BodyKind::kPlain,
       none,
       {"line 2: the offset \"A?\" is not a dictd number"}},
      {"a missing field",
       "a\tA\n",
       BodyKind::kPlain,
       none,
       {"line 1: the line has 2 fields"}},
      {"a length past the end",
       good_line + "a\tE\tF\n",
       BodyKind::kPlain,
       none,
       {"line 2: the entry's text, 5 bytes at byte 4, lies past the end of",
        ".dict (8 bytes)"}},
      {"an offset past the end of the inflated text",
       "a\tJ\tA\n",
       BodyKind::kDictzip,
       none,
       {"line 1: the entry's text, 0 bytes at byte 9, lies past the end of",
        ".dict.dz (8 bytes)"}},
      {"a headword that is not UTF-8",
       good_line + "\xC3(\tA\tE\n",
       BodyKind::kPlain,
       none,
       {"line 2: the headword is not UTF-8 (byte 1 of it)"}},
      {"a text that is not UTF-8",
       good_line + "a\tA\tE\n",
       BodyKind::kPlain,
       [](std::string& body) { body[1] = '\xFF'; },
       {"line 2: the entry's text is not UTF-8 at byte 1 of ",
        "broken.dict; the dictionary does not say it is UTF-8 (it has no "
        "00-database-utf8 entry)"}},
      {"a body that is not gzip",
       good_line,
       BodyKind::kDictzip,
       [](std::string& body) { body[0] = 'P'; },
       {".dict.dz: is not gzip data (it does not begin with the bytes 1F 8B, "
        "but with 50 8B)"}},
      {"a truncated gzip",
       good_line,
       BodyKind::kDictzip,
       [](std::string& body) { body.resize(body.size() - 6); },
       {".dict.dz, byte ", "the compressed text ends early"}},
      {"a damaged gzip",
       good_line,
       BodyKind::kGzip,
       [](std::string& body) { body[body.size() - 5] ^= 1; },
       {".dict.dz, byte ",
        "the compressed text is damaged (incorrect data "
        "check)"}},
      {"junk after the gzip",
       good_line,
       BodyKind::kGzip,
       [](std::string& body) { body += "junk"; },
       {"data follows the end of the compressed text"}},
  };
  for (const Case& c : cases) {
    // No lines are passed, since the next call overwrites the index with the case's own text.
    const std::string path = WriteDictionary("broken", texts, {}, c.kind);
    testing_support::WriteFile(path, c.index);
    const std::string body_path =
        path.substr(0, path.size() - 6) +
        (c.kind == BodyKind::kPlain ? ".dict" : ".dict.dz");
    std::string body = testing_support::ReadFile(body_path);
    c.damage(body);
    testing_support::WriteFile(body_path, body);
    ExpectError(path, c.says, c.what);
  }
  // Called for the folder its files are in; the files themselves are not used further.
  const fs::path folder =
      fs::path(WriteDictionary("broken", texts, {}, BodyKind::kPlain))
          .parent_path();
  ExpectError((folder / "absent.index").string(),
              {"absent.index: No such file"}, "no dictionary");
  // The index is sound, so the missing body is the one thing to report.
  testing_support::WriteFile(folder / "bodiless.index", good_line);
  ExpectError((folder / "bodiless.index").string(),
              {"cannot find its body: neither ", "bodiless.dict.dz nor ",
               "bodiless.dict exists"},
              "no body");
}

}  // namespace
}  // namespace korvella::pack
