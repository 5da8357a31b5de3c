/*
 * Tests the way from source entries to a finished package: language codes found in a file name,
 * attributes merged from source and options, then the conversion. The conversion tests feed
 * entries from a list in memory and judge the outcome by the bytes read back through the package's
 * document reader, the warnings gathered in the check, or the exception thrown. The progress
 * callback also serves as the cancel switch, through its return value.
 */
#include "tools/pack/conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "package/dictionary_document.h"
#include "package/text_decoding.h"

namespace korvella::pack {
namespace {

TEST(LanguagesOfFileNameTest, TakesTwoCodesBeforeTheExtension) {
  using Codes = std::optional<std::pair<std::string, std::string>>;
  // The pair must end the name, just before the extension if there is one; the a-b of a folder
  // plays no part. The accepted codes have two or three lower-case letters, and a longer word, a
  // capital or a digit (e1) gives no pair.
  const std::pair<std::string, Codes> cases[] = {
      {"/usr/share/dictd/freedict-deu-eng.index",
       std::pair<std::string, std::string>{"deu", "eng"}},
      {"freedict-deu-eng.dict.dz",
       std::pair<std::string, std::string>{"deu", "eng"}},
      {"de-en.tsv", std::pair<std::string, std::string>{"de", "en"}},
      {"/a-b/words_fr-en", std::pair<std::string, std::string>{"fr", "en"}},
      {"freedict-deu-english.index", std::nullopt},
      {"German-English.tsv", std::nullopt},
      {"deu.index", std::nullopt},
      {"x-de-e1.tsv", std::nullopt},
  };
  for (const auto& [path, codes] : cases) {
    EXPECT_EQ(LanguagesOfFileName(path), codes) << path;
  }
}

std::string Joined(const std::vector<Attribute>& attributes) {
  std::string joined;
  for (const Attribute& a : attributes) joined += a.name + "=" + a.value + ";";
  return joined;
}

TEST(DictionaryAttributesTest, OptionsOverrideWhatTheSourceSays) {
  const std::vector<Attribute> described = {
      {"Version", "1"}, {"DictionaryName", "Short"}, {"Description", "D"}};
  struct Case {
    const char* what;
    std::vector<Attribute> described;
    std::string path;
    std::vector<Attribute> given;
    std::string attributes;
  };
  // A given option keeps the place and spelling of the attribute it matches: dictionaryname turns
  // Short into Mine, still first and still DictionaryName. Languages from the file name can be
  // replaced too, de becoming German. Of two given options with one name, the later value wins
  // under the earlier spelling, hence Author=Me too.
  const Case cases[] = {
      {"the name first, then the languages of the file name",
       described,
       "x-de-en.index",
       {},
       "DictionaryName=Short;Version=1;Description=D;SourceLanguage=de;"
       "TargetLanguage=en;"},
      {"options replace in any letter case, keep the spelling, remove with "
       "an empty value, add the rest",
       described,
       "x-de-en.index",
       {{"dictionaryname", "Mine"},
        {"SourceLanguage", "German"},
        {"description", ""},
        {"Author", "Me"},
        {"author", "Me too"}},
       "DictionaryName=Mine;Version=1;SourceLanguage=German;"
       "TargetLanguage=en;Author=Me too;"},
      {"no name: the fallback",
       {},
       "words.tsv",
       {},
       "DictionaryName=fallback;"},
      {"a name given as an attribute",
       {},
       "words.tsv",
       {{"Website", "w"}, {"DICTIONARYNAME", "N"}},
       "DictionaryName=N;Website=w;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Joined(DictionaryAttributes(c.described, c.path, "fallback", c.given)),
        c.attributes)
        << c.what;
  }
}

// Entries handed over one by one.
class ListSource : public EntrySource {
 public:
  explicit ListSource(std::vector<SourceEntry> entries)
      : entries_(std::move(entries)) {}
  bool Next(SourceEntry& entry) override {
    if (next_ == entries_.size()) return false;
    entry = entries_[next_++];
    return true;
  }
  double Progress() const override {
    return static_cast<double>(next_) / entries_.size();
  }

 private:
  std::vector<SourceEntry> entries_;
  // Index of the entry to give next, which is also the number already given.
  size_t next_ = 0;
};

TEST(ConvertToPackageTest, TheInstallersReaderReadsBackEveryValue) {
  // Besides markup characters and quotes this holds CR LF, which an XML parser turns into LF when
  // it stands raw, so the CR returns only if the writer escapes it.
  const std::string awkward = "a & b < c > d \"e\" 'f'\tg\nh\r\ni]]>";
  // The emoji lies outside the BMP, the third entry holds three characters that XML 1.0 forbids,
  // and the fourth has no text at all.
  std::vector<SourceEntry> entries = {
      {"word", awkward, 1},
      {"\xE2\x80\xA6 ab \xF0\x9F\x98\x80", "line 1\n\tline 2\n", 2},
      {"ctl\x01", "x\x1Fy\xEF\xBF\xBE", 3},
      {"", "", 4},
  };
  ListSource source(entries);
  DocumentCheck check;
  std::vector<double> seen;
  const std::vector<Attribute> attributes = {{"DictionaryName", "N\"&<"},
                                             {"SourceLanguage", "de"},
                                             {"Description", "two\nlines"}};
  const std::vector<uint8_t> package =
      ConvertToPackage(source, attributes, {}, {}, 0, check,
                       [&](const std::u16string&, double fraction) {
                         seen.push_back(fraction);
                         return false;
                       });
  // Four entries are too few for a report on the way: the callback runs once, at the end.
  EXPECT_EQ(seen, std::vector<double>{1});

  package::DictionaryDocument document;
  document.Load(package::BytesToText(package, package::CodePage::Get(1252)));
  const package::DictionaryDescription description =
      document.ReadDictionaryDescription();
  EXPECT_EQ(description.dictionary_name, u"N\"&<");
  // Index 2 is the third attribute given. XML turns a raw line feed in an attribute value into a
  // space, so this one has to be escaped to survive.
  EXPECT_EQ(description.attribute_values[2], u"two\nlines");
  ASSERT_EQ(document.EntryCount(), 4);
  // The source works on its own copy of the entries, so this changes the expectation alone: each
  // forbidden character comes back as U+FFFD, the bytes EF BF BD.
  entries[2] = {"ctl\xEF\xBF\xBD", "x\xEF\xBF\xBDy\xEF\xBF\xBD", 3};
  package::Entry entry;
  for (int i = 0; i < 4; ++i) {
    document.ReadEntry(i, entry);
    EXPECT_EQ(ToUtf8(entry.word), entries[i].word) << i;
    EXPECT_EQ(ToUtf8(entry.meaning), entries[i].meaning) << i;
  }

  std::vector<std::pair<uint64_t, std::string>> warnings;
  for (const Finding& f : check.warnings) {
    warnings.push_back({f.line, f.message});
  }
  // Replaced characters are reported word first, then meaning, at the line the entry carried.
  // Empty texts draw warnings too, yet their entry stays in the package, as the count of 4 shows.
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {3,
       "U+0001 cannot stand in a dictionary document; it is written as "
       "U+FFFD"},
      {3,
       "U+001F cannot stand in a dictionary document; it is written as "
       "U+FFFD"},
      {3,
       "U+FFFE cannot stand in a dictionary document; it is written as "
       "U+FFFD"},
      {4, "the entry's word is empty"},
      {4, "the entry's meaning is empty"},
  };
  EXPECT_EQ(warnings, expected);
}

TEST(ConvertToPackageTest, RefusesWhatThePackageCannotHold) {
  struct Case {
    std::vector<Attribute> attributes;
    std::vector<SourceEntry> entries;
    std::string says;
  };
  const package::PackageOptions ansi{package::TextEncoding::kAnsi, 1252,
                                     std::nullopt, ""};
  std::vector<Attribute> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"a" + std::to_string(i), "v"});
  const Case cases[] = {
      {{{"DictionaryName", "n"}},
       {{"w", "ok", 1}, {"w", "\xD0\x90", 2}},
       "line 2: the character U+0410 (\xD0\x90) cannot be written in code "
       "page 1252"},
      {{{"DictionaryName", "\xF0\x9F\x98\x80"}},
       {},
       "the attribute DictionaryName: the character U+1F600"},
      {twelve, {}, "the dictionary would have 12 attributes; at most 11"},
  };
  for (const Case& c : cases) {
    ListSource source(c.entries);
    DocumentCheck check;
    try {
      ConvertToPackage(source, c.attributes, ansi, {}, 0, check, nullptr);
      ADD_FAILURE() << c.says << ": no error";
    } catch (const Error& error) {
      EXPECT_NE(error.description().find(c.says), std::string::npos)
          << error.description();
    }
  }
}

TEST(ConvertToPackageTest, ACancelStopsTheConversion) {
  // Enough entries for the callback to be asked before the source runs out.
  std::vector<SourceEntry> entries(5000, SourceEntry{"w", "m", 1});
  ListSource source(entries);
  DocumentCheck check;
  EXPECT_THROW(
      ConvertToPackage(source, {{"DictionaryName", "n"}}, {}, {}, 0, check,
                       [](const std::u16string&, double) { return true; }),
      Cancelled);
  // Below 1 means entries were left untaken, so the conversion did not first read to the end.
  EXPECT_LT(source.Progress(), 1);
}

}  // namespace
}  // namespace korvella::pack
