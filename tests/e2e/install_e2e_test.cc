// The real korvella-install, copied into a folder of its own beside a
// database, run in terminal mode on packages that korvella-pack builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

// Packs small dictionaries with the pack tool, runs the installer on them, and checks its exit
// code, its messages and the database afterwards. The fixture gives each test its own installer
// folder; a test packs XML text, installs the package with an optional answer on standard input,
// and reads the result back through SQL. Exit code 0 means an import, 1 a failure and 2 a declined
// replacement. Where a run must leave an existing database alone, the file's bytes from before and
// after are compared.
class InstallE2eTest : public ::testing::Test {
 protected:
  InstallE2eTest()
      : installation_("korvella_e2e"),
        folder_(installation_.folder()),
        database_(installation_.database()) {}

  // Packs `xml` into `name` in the test folder with korvella-pack's `options`.
  fs::path Pack(const std::string& xml, const std::string& name,
                const std::vector<std::string>& options = {}) {
    // The same source file is overwritten by each call; only the package under `name` is meant to
    // last.
    const fs::path source = folder_ / "source.xml";
    WriteFile(source, xml);
    const fs::path package = folder_ / name;
    std::vector<std::string> argv = {KORVELLA_PACK_BIN, source.string(),
                                     package.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const Outcome packed = RunProgram(argv, "", folder_);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    return package;
  }

  Outcome Install(const std::vector<std::string>& words,
                  const std::string& answer = "") {
    return installation_.Install(words, answer);
  }

  // The argument goes straight after FROM, so it can be a bare table name or a name with a WHERE
  // clause. The count comes back as text, hence comparisons with "250" and the like.
  std::string Count(const std::string& table_and_filter) {
    return Query(database_, "SELECT count(*) FROM " + table_and_filter);
  }

  // Must stay declared before the two paths: members are initialized in the order of declaration,
  // and both paths are read from this one.
  InstallerFolder installation_;
  const fs::path folder_;
  const fs::path database_;
};

// Entries run from mot0 to the count less one. The accented letters make a wrong encoding visible
// in the rows, and they exist in code page 1252, so the same text can be packed for the ansi
// cases.
std::string Document(const std::string& name, int entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Dictionary DictionaryName=\"" +
      name + "\" SourceLanguage=\"Français\" Author=\"Test\">\n";
  for (int i = 0; i < entries; ++i) {
    xml += "  <E Word=\"mot" + std::to_string(i) + "\" Meaning=\"sens élevé " +
           std::to_string(i) + "\"/>\n";
  }
  return xml + "</Dictionary>\n";
}

TEST_F(InstallE2eTest, InstallsEveryKindOfPackage) {
  struct Case {
    std::string file_name;
    std::vector<std::string> pack_options;
  };
  // Between them the cases cover the default encoding, ansi with and without its mark, and both
  // scramble letters. The suffixes differ too, and one holds characters that are not letters or
  // digits.
  const Case cases[] = {
      {"utf16.kdic", {}},
      {"ansi-bom.kdic", {"--encoding", "ansi-bom"}},
      {"scrambled-u.kdic", {"--scramble", "U", "--suffix", "Ab3d9"}},
      {"scrambled-r.kdic",
       {"--encoding", "ansi", "--scramble", "R", "--suffix", "zZ0_!"}},
  };
  int installed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    // A name of its own for each package keeps the installer from asking whether to replace the
    // one before.
    const std::string name = "Dico " + c.file_name;
    const fs::path package =
        Pack(Document(name, 250), c.file_name, c.pack_options);
    const Outcome outcome = Install({package.string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    ++installed;
    const std::string id =
        Query(database_, "SELECT id FROM dictionaries WHERE dictionaryname='" +
                             name + "'");
    EXPECT_EQ(Count("wordmeaning WHERE dictionaryid=" + id), "250");
    EXPECT_EQ(Query(database_,
                    "SELECT wordmeaning || '|' || language FROM "
                    "wordmeaning WHERE dictionaryid=" +
                        id + " AND word='mot7'"),
              "sens élevé 7|Français");
    // Each import adds 250 word rows although the words are the same every time, so the total
    // grows 250, 500, 750, 1000.
    EXPECT_EQ(Count("words"), std::to_string(250 * installed));
    EXPECT_NE(outcome.err.find(name), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(folder_ / "Compact.mdb"));
  }
}

TEST_F(InstallE2eTest, PathWithSpacesAndQuotes) {
  const fs::path package = Pack(Document("Spaced", 3), "my  dict.kdic");
  // A shell would hand over "\"<folder>/my", "", "dict.kdic\"" for a quoted
  // path with two spaces; the installer joins the words with single spaces,
  // so the empty word restores the second space.
  const std::string path = package.string();
  // The first double space in the whole path is taken for the one in the file name, so the test
  // folder's own path must not contain one.
  const size_t space = path.find("  ");
  const Outcome outcome = Install(
      {"\"" + path.substr(0, space), "", path.substr(space + 2) + "\""});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(Count("wordmeaning"), "3");
}

TEST_F(InstallE2eTest, ReplaceQuestionAnsweredOnStandardInput) {
  const fs::path package = Pack(Document("Twice", 5), "twice.kdic");
  ASSERT_EQ(Install({package.string()}).exit_code, 0);
  // There is a single dictionary at this point, so the query needs no filter.
  const std::string first_id = Query(database_, "SELECT id FROM dictionaries");
  const std::string before = ReadFile(database_);

  // A refusal ends with 2, which lets a caller tell it from a failure, which ends with 1.
  const Outcome declined = Install({package.string()}, "n\n");
  EXPECT_EQ(declined.exit_code, 2) << declined.err;
  EXPECT_NE(declined.err.find("This dictionary already Exists. do you want to "
                              "replace it?"),
            std::string::npos)
      << declined.err;
  EXPECT_EQ(ReadFile(database_), before) << "declining changed the database";

  const Outcome replaced = Install({package.string()}, "yes\n");
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(Count("dictionaries"), "1");
  // A replacement gets a new id: the old dictionary is taken out and the package imported as a new
  // one, not written over the old row.
  EXPECT_NE(Query(database_, "SELECT id FROM dictionaries"), first_id);
  EXPECT_EQ(Count("wordmeaning"), "5");
  EXPECT_EQ(Count("words"), "10");  // word rows are never deleted
}

// The dictionary row keeps the last value of a column named twice in
// other letter case; the name the installer reports, and looks up before
// replacing, and the language of the entry rows are the ones it keeps.
TEST_F(InstallE2eTest, ANameOrLanguageGivenTwiceIsTheOneTheRowKeeps) {
  struct Case {
    std::string attributes;
    std::string kept;  // name/language
  };
  // Each case gives both columns twice with different values, and the later value wins: "A" then
  // "B" keeps B, "fr" then "de" keeps de. The second case puts the exact spelling last, the first
  // puts it first.
  const Case cases[] = {
      {"DictionaryName=\"A\" dictionaryname=\"B\" SourceLanguage=\"fr\" "
       "sourcelanguage=\"de\"",
       "B/de"},
      {"DICTIONARYNAME=\"C\" DictionaryName=\"D\" sourceLanguage=\"it\" "
       "SourceLanguage=\"es\"",
       "D/es"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    // Works because the names are a single letter: "B/de" splits into "B" and, from position 2,
    // "de".
    const std::string name = c.kept.substr(0, 1);
    const std::string language = c.kept.substr(2);
    const fs::path package =
        Pack("<?xml version=\"1.0\"?>\n<Dictionary " + c.attributes +
                 ">\n<E Word=\"w\" Meaning=\"m\"/>\n</Dictionary>\n",
             name + ".kdic");
    const Outcome installed = Install({package.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_NE(installed.err.find("Installed \"" + name + "\""),
              std::string::npos)
        << installed.err;
    // The highest id is taken as the dictionary just installed, since earlier rounds leave theirs
    // in the table.
    const std::string id = Query(database_, "SELECT max(id) FROM dictionaries");
    EXPECT_EQ(Query(database_,
                    "SELECT dictionaryname || '/' || sourcelanguage FROM "
                    "dictionaries WHERE id = " +
                        id),
              c.kept);
    EXPECT_EQ(Query(database_,
                    "SELECT language FROM wordmeaning WHERE "
                    "dictionaryid = " +
                        id),
              language);

    // The question appears only if the lookup uses the kept name. Had it searched for "A" in the
    // first case, it would have found nothing and imported a second copy.
    const Outcome again = Install({package.string()}, "n\n");
    EXPECT_EQ(again.exit_code, 2) << again.err;
    EXPECT_NE(again.err.find("replace it?"), std::string::npos) << again.err;
  }
  // One per case; the declined second installs added none.
  EXPECT_EQ(Count("dictionaries"), "2");
}

TEST_F(InstallE2eTest, FailuresExitWithOneAndNameTheCause) {
  struct Case {
    std::vector<std::string> words;
    std::string named;
  };
  const fs::path not_xml = folder_ / "not-xml.kdic";
  WriteFile(not_xml, "<?xml version=\"1.0\"?><Dictionary");
  const Case cases[] = {
      {{}, "no package path"},
      {{(folder_ / "missing.kdic").string()}, "missing.kdic"},
      {{not_xml.string()}, "line 1"},
  };
  const std::string before = ReadFile(database_);
  for (const Case& c : cases) {
    const Outcome outcome = Install(c.words);
    EXPECT_EQ(outcome.exit_code, 1) << c.named;
    EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
  }
  // One comparison after the loop covers all three failed runs.
  EXPECT_EQ(ReadFile(database_), before);
}

TEST_F(InstallE2eTest, TheWindowRunsASmallImportToItsEnd) {
  const fs::path package = Pack(Document("Windowed", 450), "window.kdic");
  // Started without the fixture's Install because this run needs its own environment: it asks for
  // the window instead of the terminal, and Qt's offscreen platform lets the window run without a
  // display.
  const testing_support::ProgramResult outcome = testing_support::RunProgram(
      installation_.Command({package.string()}),
      {std::string("KORVELLA_DB_PASSWORD=") + kPassword, "KORVELLA_UI=window",
       "QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(Count("wordmeaning"), "450");
  EXPECT_FALSE(fs::exists(folder_ / "Compact.mdb"));
  // The window showed the progress, not the terminal.
  EXPECT_EQ(outcome.err.find("Importing dictionary"), std::string::npos);
}

TEST_F(InstallE2eTest, AMissingDatabaseEndsWithOneBeforeAnythingElse) {
  fs::remove(database_);
  const Outcome outcome = Install({"/tmp/some package.kdic"});
  EXPECT_EQ(outcome.exit_code, 1);
  // rfind with position 0 can match only at the very start, so this asks that the output begin
  // with the error and nothing be printed before it.
  EXPECT_EQ(outcome.err.rfind("Error 53: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find(database_.string()), std::string::npos);
  // The message has to name the database file but must not give away the password used to open it.
  EXPECT_EQ(outcome.err.find(kPassword), std::string::npos);
  EXPECT_FALSE(fs::exists(database_));  // never created
}

}  // namespace
}  // namespace korvella::e2e
