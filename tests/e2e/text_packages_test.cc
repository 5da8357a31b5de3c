// The installer end to end on the texts packages come in: UTF-16 with and
// without its mark, UTF-8 with and without its mark and declaration, code
// page text however it is marked or declared, and lone surrogates in every
// place and order. A text the installer cannot read is an error at its
// place, as the installer's own checks count it, whatever the XML library's
// patch level; a text it can read is stored as the characters it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "package/dictionary_document.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/text_decoding.h"
#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

// The error the installer's own checks give for the first lone surrogate
// of `text`.
std::string LoneSurrogateError(const std::u16string& text) {
  const size_t at = package::FindLoneSurrogate(text, 0, text.size());
  EXPECT_NE(at, text.size()) << "no lone surrogate in the case";
  const package::TextPlace place = package::PlaceInText(text, at);
  char unit[8];
  std::snprintf(unit, sizeof(unit), "%04X", static_cast<unsigned>(text[at]));
  return "line " + std::to_string(place.line) + ", column " +
         std::to_string(place.column) + ": not well-formed (lone surrogate U+" +
         unit + ")";
}

struct TextCase {
  std::string what;
  std::string package;  // the file's bytes
  // A success: the dictionary's name and its one entry's word and meaning,
  // as UTF-8. A failure: part of the error report.
  std::string name;
  std::string word;
  std::string meaning;
  std::string error = "";
};

std::u16string Document(const std::u16string& name, const std::u16string& word,
                        const std::u16string& meaning) {
  return u"<?xml version=\"1.0\"?>\r\n<Dictionary DictionaryName=\"" + name +
         u"\" SourceLanguage=\"fr\">\r\n<E Word=\"" + word + u"\" Meaning=\"" +
         meaning + u"\"/>\r\n</Dictionary>\r\n";
}

TextCase Surrogates(const std::string& what, const std::u16string& text) {
  return {what, Utf16(text), "", "", "", LoneSurrogateError(text)};
}

std::string Xml(const std::string& declaration, const std::string& name,
                const std::string& word, const std::string& meaning) {
  return declaration + "<Dictionary DictionaryName=\"" + name +
         "\" SourceLanguage=\"fr\"><E Word=\"" + word + "\" Meaning=\"" +
         meaning + "\"/></Dictionary>";
}

TEST(TextPackagesTest, EachTextReadAsItIsOrRefusedAtItsPlace) {
  InstallerFolder installation("korvella_text");
  const std::u16string pair = u"\xD83D\xDE00";  // U+1F600
  const std::string decl_utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string mark = "\xEF\xBB\xBF";
  const std::string e_acute = "\xC3\xA9";  // é in UTF-8
  std::vector<TextCase> cases = {
      Surrogates("a lone high surrogate in a word, before the quote",
                 Document(u"S1", u"w\xD800", u"m")),
      Surrogates("a lone high surrogate in a meaning, before a letter",
                 Document(u"S2", u"w", u"x\xD800y")),
      Surrogates("a lone low surrogate in a meaning",
                 Document(u"S3", u"w", u"x\xDC00y")),
      Surrogates("a lone surrogate in the dictionary name",
                 Document(u"N\xD800"
                          u"ame",
                          u"w", u"m")),
      Surrogates("high, high", Document(u"S4", u"w", u"\xD800\xD801z")),
      Surrogates("low, high", Document(u"S5", u"w", u"\xDC00\xD800")),
      Surrogates("high before a pair", Document(u"S6", u"\xDBFF" + pair, u"m")),
      Surrogates("low after a pair", Document(u"S7", pair + u"\xDFFF", u"m")),
      // After the mark: a first unit of DC00 alone would not be UTF-16.
      {"a lone surrogate as the first unit, after the mark",
       "\xFF\xFE" + Utf16(u"\xDC00" + Document(u"S8", u"w", u"m")), "", "", "",
       LoneSurrogateError(u"\xDC00" + Document(u"S8", u"w", u"m"))},
      Surrogates("a lone high surrogate as the last unit",
                 Document(u"S9", u"w", u"m") + u"\xD800"),
      {"a surrogate pair in a word", Utf16(Document(u"P", pair, u"m")), "P",
       "\xF0\x9F\x98\x80", "m"},
      {"UTF-16 with its mark FF FE",
       "\xFF\xFE" + Utf16(Document(u"Mark16", u"\u00E9t\u00E9", u"\u2013")),
       "Mark16", "\xC3\xA9t\xC3\xA9", "\xE2\x80\x93"},
      {"UTF-8 with its mark and declaration",
       mark + Xml(decl_utf8, "U1", e_acute, "\xE2\x80\x93"), "U1", e_acute,
       "\xE2\x80\x93"},
      {"UTF-8 with its mark, no declaration",
       mark + Xml("<?xml version=\"1.0\"?>", "U2", e_acute, "\xF0\x9F\x98\x80"),
       "U2", e_acute, "\xF0\x9F\x98\x80"},
      {"UTF-8 declared in lower case, no mark",
       Xml("<?xml version='1.0' encoding='utf-8'?>", "U3", e_acute, "m"), "U3",
       e_acute, "m"},
      {"UTF-8 neither marked nor declared: the code page, as ever",
       Xml("<?xml version=\"1.0\"?>", "U4", e_acute, "m"), "U4",
       "\xC3\x83\xC2\xA9", "m"},
      {"code page text declared UTF-8: the code page",
       Xml(decl_utf8, "A1", "\xE9t\xE9", "m"), "A1", "\xC3\xA9t\xC3\xA9", "m"},
      {"code page text with a UTF-8 mark: the code page, the mark dropped",
       mark + Xml("<?xml version=\"1.0\"?>", "A2", "\xE9t\xE9", "m"), "A2",
       "\xC3\xA9t\xC3\xA9", "m"},
  };
  cases.push_back({"a dictionary element without attributes",
                   "<?xml version=\"1.0\"?><Dictionary><E Word=\"w\"/>"
                   "</Dictionary>",
                   "", "", "",
                   "Error 3265: adding a row to dictionaries: the dictionary "
                   "element has no attributes"});
  // The producer's sample as it stands, given straight to the installer.
  cases.push_back({"the sample dictionary's own UTF-8 file",
                   ReadFile(fs::path(KORVELLA_SAMPLES) / "french-english.xml"),
                   "Fran\xC3\xA7"
                   "ais \xE2\x80\x93 English (sample)",
                   "", ""});

  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path package = installation.folder() / "text.kdic";
    WriteFile(package, c.package);
    const Outcome outcome = installation.Install({package.string()});
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
      EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
      continue;
    }
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    TestDatabase db(installation.database());
    const std::string id = db.Text(
        "SELECT id FROM dictionaries WHERE dictionaryname = '" + c.name + "'");
    ASSERT_NE(id, "<none>") << "no dictionary named " << c.name;
    if (c.word.empty()) continue;
    EXPECT_EQ(db.Rows("SELECT word, wordmeaning FROM wordmeaning WHERE "
                      "dictionaryid = " +
                      id),
              std::vector<std::string>{c.word + "|" + c.meaning});
  }
}

TEST(TextPackagesTest, AScrambledTextUnreadableFromItsStartNamesTheKeyText) {
  InstallerFolder installation("korvella_text_key");
  const std::string xml = Xml("<?xml version=\"1.0\"?>", "K", "w", "m");
  package::PackageOptions options;
  options.scramble_flag = package::kFlagU;
  options.key_suffix = "abcde";
  // Scrambled with a key text other than the installer's.
  const package::KeyTexts other{"{99999999-8888-7777-6666-555555555555}",
                                std::nullopt};
  const std::vector<uint8_t> bytes = package::BuildPackage(xml, options, other);
  const fs::path path = installation.folder() / "other-key.kdic";
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
  const Outcome outcome = installation.Install({path.string()});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.err.find("the document cannot be read: line 1, "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("the key text KORVELLA_KEY_TEXT_U may not be the "
                             "one it was scrambled with"),
            std::string::npos)
      << outcome.err;

  // Scrambled with the installer's own key text, the same text installs.
  const package::KeyTexts same{kKeyU, std::nullopt};
  const std::vector<uint8_t> good = package::BuildPackage(xml, options, same);
  WriteFile(path, std::string(good.begin(), good.end()));
  EXPECT_EQ(installation.Install({path.string()}).exit_code, 0);
}

}  // namespace
}  // namespace korvella::e2e
