// korvella-db's remove, check and export, run as an administrator runs them
// on databases that the real installer filled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdb/installer_lock.h"
#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

using ::testing::HasSubstr;
using testing_support::ProgramResult;

// A dictionary with every attribute of the sample schema, and entries whose
// text needs every kind of escape a package has.
constexpr char kAlpha[] =
    "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Alpha's\" "
    "SourceLanguage=\"de\" TargetLanguage=\"en\" Author=\"A &amp; B\" "
    "Version=\"2.1\" Description=\"line one&#10;line two&#9;tab\" "
    "Copyright=\"&lt;c&gt;\" Category=\"Test\" CreateDate=\"2026-12-16\" "
    "Website=\"https://example.org/?a=1&amp;b=2\" Email=\"a@example.org\">"
    "<E Word=\"Haus\" Meaning=\"house\"/>"
    "<E Word=\"Stra\xC3\x9F"
    "e\" Meaning=\"street &quot;q&quot; &lt;b&gt;\"/>"
    "<E Word=\"Haus\" Meaning=\"home&#13;&#10;(second line)\"/>"
    "<E Word=\"smile \xF0\x9F\x98\x80\" Meaning=\"grin \xC3\xBC \xC3\xA9\"/>"
    "<E Word=\" spaced \" Meaning=\"  \"/>"
    "</Dictionary>";
// Must equal the number of E elements above. "Haus" is there twice and counts twice, since the
// installer adds a meaning row and a word row for each entry.
constexpr int kAlphaEntries = 5;

// Enough meaning rows to fill pages of their own, so that a removal that
// is not compacted leaves free pages.
std::string Beta() {
  // Entries run from mot0 to mot499. The language differs from the one in kAlpha, which lets
  // queries on the words table tell the two dictionaries' words apart.
  std::string xml =
      "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Beta\" "
      "SourceLanguage=\"fr\">";
  for (int i = 0; i < 500; ++i) {
    xml += "<E Word=\"mot" + std::to_string(i) + "\" Meaning=\"sens " +
           std::to_string(i) + "\"/>";
  }
  return xml + "</Dictionary>";
}

// The columns of the sample schema's dictionary row but id.
constexpr char kDictionaryColumns[] =
    "dictionaryname, sourcelanguage, targetlanguage, author, version, "
    "description, copyright, category, createdate, website, email";

// korvella-db with the test settings and the password `password` (none
// when empty).
ProgramResult Db(const std::vector<std::string>& words,
                 const std::string& password = kPassword) {
  // The password and key texts go in through the environment, so they do not appear among the
  // program's arguments.
  std::vector<std::string> argv = {KORVELLA_DB_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::RunProgram(
      argv,
      {"KORVELLA_DB_PASSWORD=" + password,
       std::string("KORVELLA_KEY_TEXT_U=") + kKeyU,
       std::string("KORVELLA_KEY_TEXT_R=") + kKeyR, "PATH=/usr/bin:/bin"});
}

// The installer beside a database keyed with `password` (none when empty).
class Installation {
 public:
  // The folder comes with a database keyed with kPassword. For another password that file is
  // deleted and the tool's init command makes a new one; an empty password gives an unencrypted
  // database.
  explicit Installation(const std::string& prefix,
                        std::string password = kPassword)
      : folder_(prefix), password_(std::move(password)) {
    if (password_ != kPassword) {
      fs::remove(folder_.database());
      EXPECT_EQ(Db({"init", database()}, password_).exit_code, 0);
    }
  }

  // Installs the package at `path`.
  void Install(const fs::path& path) {
    const fs::path input = folder_.folder() / "answer.txt";
    // If the installer should ask about a replacement, this answer declines it, and the exit code
    // check below then fails instead of the run waiting for input.
    WriteFile(input, "n\n");
    Process run(folder_.Command({path.string()}), input,
                {"KORVELLA_DB_PASSWORD=" + password_});
    EXPECT_EQ(run.Wait(std::chrono::minutes(2)), 0) << run.err();
  }
  // Installs a plain package of `xml`.
  void InstallXml(const std::string& xml, const std::string& name) {
    const fs::path path = folder_.folder() / (name + ".kdic");
    WritePlainPackage(path, xml);
    Install(path);
  }

  // Opens a connection for this one query and closes it again, so that no leftover connection
  // stands in the way of the program under test.
  std::vector<std::string> Rows(const std::string& sql) const {
    return TestDatabase(database(), password_).Rows(sql);
  }
  std::string Text(const std::string& sql) const {
    return TestDatabase(database(), password_).Text(sql);
  }

  std::string database() const { return folder_.database().string(); }
  const fs::path& folder() const { return folder_.folder(); }

 private:
  InstallerFolder folder_;
  std::string password_;
};

// Every row of the database at `path`, but the dictionary `except` and its
// meaning rows. Rowids are left out: compaction may renumber them.
std::vector<std::string> Dump(const fs::path& path, int64_t except = -1) {
  TestDatabase db(path);
  const std::string id = std::to_string(except);
  std::vector<std::string> rows;
  // IS NOT keeps meaning rows whose dictionaryid is NULL, which != would silently drop. The words
  // query has no filter, because removing a dictionary leaves its words. The third element is made
  // a std::string since all elements of the list must have one type.
  for (const std::string& sql :
       {"SELECT * FROM dictionaries WHERE id != " + id + " ORDER BY id",
        "SELECT * FROM wordmeaning WHERE dictionaryid IS NOT " + id +
            " ORDER BY rowid",
        std::string("SELECT * FROM words ORDER BY rowid")}) {
    for (std::string& row : db.Rows(sql)) rows.push_back(std::move(row));
  }
  return rows;
}

// A copy of `source`'s database in its folder, for one case, changed by
// the statements `sql`.
fs::path CaseCopy(const Installation& source,
                  const std::vector<std::string>& sql = {}) {
  // All cases of a test share this one file name, so a copy is good only until the next call
  // overwrites it.
  const fs::path copy = source.folder() / "case.accdb";
  fs::copy_file(source.database(), copy, fs::copy_options::overwrite_existing);
  TestDatabase db(copy);
  for (const std::string& statement : sql) {
    // The statements are meant to change data and return nothing; one that returns rows is
    // reported as a mistake in the case.
    EXPECT_TRUE(db.Rows(statement).empty()) << statement;
  }
  return copy;
}

// Alpha's (id 1), Beta (id 2), and, added as the application might,
// "ALPHA'S" (id 3), whose name the database takes for Alpha's.
void FillForRemoval(Installation& installation) {
  installation.InstallXml(kAlpha, "alpha");
  installation.InstallXml(Beta(), "beta");
  TestDatabase db(installation.database());
  db.Rows(
      "INSERT INTO dictionaries(dictionaryname, sourcelanguage) "
      "VALUES('ALPHA''S', 'en')");
  db.Rows(
      "INSERT INTO wordmeaning VALUES('other meaning', 'other', 3, 'en', 0)");
}

TEST(KorvellaDbAdminTest, RemoveTakesOutOneDictionaryAsTheInstallerReplaces) {
  Installation source("db_remove");
  FillForRemoval(source);
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::vector<std::string> says;
    int64_t removed;  // -1: nothing
  };
  // Names match without regard to letter case, so "bEtA" finds Beta, while "alpha's" fits two
  // dictionaries and is refused; the id then settles which is meant. After "--" the word "--id"
  // counts as a plain argument, which makes too many of them and gives the usage exit code 2.
  const Case cases[] = {
      {{"bEtA"}, 0, {"removed \"Beta\" (id 2)", "500 meaning rows"}, 2},
      {{"--id", "3"}, 0, {"removed \"ALPHA'S\" (id 3)"}, 3},
      {{"--", "Alpha's", "--id", "1"}, 2, {"takes PATH, then NAME"}, -1},
      {{"Gamma"}, 1, {"no dictionary is named \"Gamma\""}, -1},
      {{"alpha's"},
       1,
       {"matches 2 dictionaries", "id 1 \"Alpha's\"", "id 3 \"ALPHA'S\"",
        "nothing was changed"},
       -1},
      {{"--id", "9"}, 1, {"no dictionary has the id 9"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const fs::path copy = CaseCopy(source);
    // Taken before the tool runs, from the same copy. For a refused removal it is the whole
    // content, so the comparison below also shows that nothing was changed.
    const std::vector<std::string> expected = Dump(copy, c.removed);
    std::vector<std::string> words = {"remove", copy.string()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult result = Db(words);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Success messages and errors go to different streams; joining them lets one list serve both
    // kinds of case.
    for (const std::string& text : c.says) {
      EXPECT_THAT(result.out + result.err, HasSubstr(text));
    }
    // The word rows stay, whatever is removed.
    EXPECT_EQ(Dump(copy), expected);
    TestDatabase after(copy);
    EXPECT_EQ(after.Text("PRAGMA integrity_check"), "ok");
    // Checked only after a removal. Beta's 500 meanings fill pages of their own, and those would
    // sit on the free list if the file were not compacted.
    if (c.removed != -1) {
      // Compacted: the pages the rows took are gone.
      EXPECT_EQ(after.Text("PRAGMA freelist_count"), "0");
    }
  }
}

TEST(KorvellaDbAdminTest, RemoveWaitsForAReaderAndSaysWhenItStaysBusy) {
  Installation installation("db_remove_busy");
  installation.InstallXml(kAlpha, "alpha");
  const std::string database = installation.database();
  TestDatabase reader(database);

  // BEGIN alone takes no lock in SQLite; the SELECT after it takes the read lock, which then lasts
  // until COMMIT.
  reader.Rows("BEGIN");
  EXPECT_EQ(reader.Text("SELECT count(*) FROM wordmeaning"), "5");
  // The reader keeps its lock through this whole run, so the tool has to give up by itself and say
  // so.
  const ProgramResult busy = Db({"remove", database, "Alpha's"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_THAT(busy.err, HasSubstr("the database " + database + " is busy"));
  EXPECT_THAT(busy.err, HasSubstr("nothing was changed"));
  reader.Rows("COMMIT");
  EXPECT_EQ(reader.Text("SELECT count(*) FROM wordmeaning"), "5");

  // A read that ends while remove waits for it.
  reader.Rows("BEGIN");
  reader.Rows("SELECT count(*) FROM wordmeaning");
  const fs::path input = installation.folder() / "empty.txt";
  WriteFile(input, "");
  // Started as a separate process that the test does not wait for yet, because the test itself
  // must end the read while remove is running.
  Process remove({KORVELLA_DB_BIN, "remove", database, "Alpha's"}, input);
  // Gives remove time to start and meet the read lock before the COMMIT releases it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  reader.Rows("COMMIT");
  EXPECT_EQ(remove.Wait(std::chrono::seconds(60)), 0) << remove.err();
  // The reader's connection, open all along, reads the compacted database.
  EXPECT_EQ(reader.Text("SELECT count(*) FROM dictionaries"), "0");
  EXPECT_EQ(reader.Text("SELECT count(*) FROM wordmeaning"), "0");
  // The dictionary and its meanings are gone but its five word rows stay.
  EXPECT_EQ(reader.Text("SELECT count(*) FROM words"),
            std::to_string(kAlphaEntries));
}

TEST(KorvellaDbAdminTest, RemoveAndExportWaitForARunningInstaller) {
  Installation installation("db_installer_lock");
  installation.InstallXml(kAlpha, "alpha");
  const std::string database = installation.database();
  const fs::path input = installation.folder() / "empty.txt";
  WriteFile(input, "");
  const fs::path out = installation.folder() / "exported.kdic";
  // The export has to come first, because the remove of the second round takes away the dictionary
  // it reads.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"export", database, "Alpha's", out.string()},
        std::vector<std::string>{"remove", database, "Alpha's"}}) {
    SCOPED_TRACE(words.front());
    // The test itself holds the installer's lock in place of a running installer. The optional
    // lets it release the lock at a chosen moment by destroying the object.
    std::optional<appdb::InstallerLock> installer(std::in_place, database);
    ASSERT_TRUE(installer->TryTake());
    std::vector<std::string> argv = {KORVELLA_DB_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    Process tool(argv, input);
    // Waiting for the message, not for a fixed time, makes sure that the tool has reached the lock
    // before the checks below look for early changes.
    EXPECT_TRUE(tool.WaitForError(
        "waiting for the installer that is using " + database + " to finish",
        std::chrono::seconds(30)))
        << tool.err();
    // Nothing read or written yet: the export comes first.
    EXPECT_EQ(fs::exists(out), words.front() == "remove");
    // Holds in both rounds, for remove must not have touched the dictionary while the lock is
    // held.
    EXPECT_EQ(installation.Text("SELECT count(*) FROM dictionaries"), "1");
    installer.reset();
    EXPECT_EQ(tool.Wait(std::chrono::seconds(60)), 0) << tool.err();
  }
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(installation.Text("SELECT count(*) FROM dictionaries"), "0");
}

TEST(KorvellaDbAdminTest, CheckSaysWhetherTheDatabaseIsSound) {
  Installation source("db_check");
  FillForRemoval(source);
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // the damage, by SQL
    bool damage_last_page;         // the damage, on disk
    int exit_code;
    std::vector<std::string> says;
  };
  // Exit code 3 means that the check ran and found the database unsound. Orphans count as unsound:
  // deleting Beta strands 500 meanings and clearing one dictionaryid adds 1, which gives 501. A
  // dictionary without meanings is reported too, but the database still passes.
  const Case cases[] = {
      {"sound",
       {},
       false,
       0,
       {"SQLite's integrity check: ok",
        "rows: 3 dictionaries, 505 words, 506 meanings",
        "dictionary \"Alpha's\" (id 1), source language \"de\": 5 meanings",
        "dictionary \"Beta\" (id 2), source language \"fr\": 500 meanings",
        "meanings without a dictionary: none",
        "dictionaries without meanings: none", "the database is sound"}},
      {"orphaned meanings",
       {"DELETE FROM dictionaries WHERE id = 2",
        "UPDATE wordmeaning SET dictionaryid = NULL WHERE dictionaryid = 3"},
       false,
       3,
       {"meanings without a dictionary: 501 (no dictionary id: 1, dictionary "
        "id 2: 500)",
        "the database is NOT sound: 501 meaning rows belong to no dictionary"}},
      {"a dictionary without meanings",
       {"DELETE FROM wordmeaning WHERE dictionaryid = 2"},
       false,
       0,
       {"dictionaries without meanings: id 2", "the database is sound"}},
      {"an index that points elsewhere",
       {"PRAGMA writable_schema = ON",
        "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM "
        "sqlite_master WHERE name = 'wordmeaning_dictionaryid') WHERE name = "
        "'wordmeaning_word'"},
       false,
       3,
       {"missing from index wordmeaning_word",
        "the database is NOT sound: SQLite found it damaged"}},
      {"a missing table",
       {"DROP TABLE words"},
       false,
       3,
       {"the table words is missing", "words not counted",
        "the database is NOT sound"}},
      {"a damaged page",
       {},
       true,
       3,
       {"the file cannot be read whole", "the database is NOT sound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = CaseCopy(source, c.sql);
    if (c.damage_last_page) {
      std::string bytes = ReadFile(copy);
      // Overwrites 16 bytes in place, starting 600 bytes before the end, so the file keeps its
      // size and the damage can be found only by reading the content.
      std::fill_n(bytes.end() - 600, 16, '\xFF');
      WriteFile(copy, bytes);
    }
    const ProgramResult result = Db({"check", copy.string()});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    for (const std::string& text : c.says) {
      // The report is expected on standard output even when the verdict is bad, so the error
      // stream is not searched.
      EXPECT_THAT(result.out, HasSubstr(text));
    }
  }

  // The application reading meanwhile is no obstacle.
  TestDatabase reader(source.database());
  // The cases changed only copies, so the source is still sound and must give 0 while this read is
  // open.
  reader.Rows("BEGIN");
  reader.Rows("SELECT count(*) FROM wordmeaning");
  EXPECT_EQ(Db({"check", source.database()}).exit_code, 0);
  reader.Rows("COMMIT");
}

// The rows of dictionary `id` in `installation`: its dictionary row but the
// id, its meaning rows but the id, and the word rows of its language.
std::vector<std::string> RowsOf(const Installation& installation,
                                const std::string& id,
                                const std::string& language) {
  // Ids are left out of the rows because the same dictionary gets different ids in two databases.
  // The language picks out its words, as the words table has no dictionary id; this works while no
  // other dictionary in the database shares the language.
  std::vector<std::string> rows =
      installation.Rows(std::string("SELECT ") + kDictionaryColumns +
                        " FROM dictionaries WHERE id = " + id);
  for (const std::string& sql :
       {"SELECT wordmeaning, word, language, wordfunction FROM wordmeaning "
        "WHERE dictionaryid = " +
            id + " ORDER BY rowid",
        "SELECT * FROM words WHERE language = '" + language +
            "' ORDER BY rowid"}) {
    for (std::string& row : installation.Rows(sql)) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

TEST(KorvellaDbAdminTest,
     AnExportInstalledIntoAnEmptyDatabaseGivesTheSameRows) {
  struct Case {
    const char* name;
    std::string password;
    std::vector<std::string> options;
    char flag;  // byte 3 of the package
  };
  // The options appear once in each order, since the tool should not depend on it. The last case
  // does the whole round trip with an empty password on both sides.
  const Case cases[] = {
      {"plain package", kPassword, {}, '\0'},
      {"scrambled with U",
       kPassword,
       {"--scramble", "U", "--suffix", "Ab123"},
       'U'},
      {"scrambled with R",
       kPassword,
       {"--suffix", "z9Z9z", "--scramble", "R"},
       'R'},
      {"unencrypted databases", "", {}, '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation source("db_export_source", c.password);
    // Beta goes in first so that Alpha's has id 2 here but id 1 in the target, which shows that
    // the result does not depend on the id.
    source.InstallXml(Beta(), "beta");
    source.InstallXml(kAlpha, "alpha");
    const fs::path out = source.folder() / "exported.kdic";
    // The name is given in other letter case than the stored one; the report must still show it as
    // stored.
    std::vector<std::string> words = {"export", source.database(), "ALPHA'S",
                                      out.string()};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const ProgramResult exported = Db(words, c.password);
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    // A dictionary the installer put in comes back out whole.
    EXPECT_EQ(exported.err, "");
    EXPECT_THAT(
        exported.out,
        HasSubstr("exported \"Alpha's\" (id 2): 5 entries to " + out.string()));
    const std::string package = ReadFile(out);
    // Stops the test if the package is too short, because the next line reads the byte at index 3.
    ASSERT_GT(package.size(), 3u);
    EXPECT_EQ(package[3], c.flag);

    Installation target("db_export_target", c.password);
    target.Install(out);
    const std::vector<std::string> before = RowsOf(source, "2", "de");
    // One dictionary row, five meanings and five words make 11. This keeps the comparison below
    // from passing on two empty lists.
    EXPECT_EQ(before.size(), 1u + 2 * kAlphaEntries);
    EXPECT_EQ(RowsOf(target, "1", "de"), before);
    // Counts the whole table, so any of Beta's 500 meanings slipping into the package would show.
    EXPECT_EQ(target.Text("SELECT count(*) FROM wordmeaning"),
              std::to_string(kAlphaEntries));
  }
}

TEST(KorvellaDbAdminTest, ExportWarnsAboutWhatAPackageCannotCarry) {
  Installation source("db_export_warnings");
  source.InstallXml(kAlpha, "alpha");
  struct Case {
    std::vector<std::string> sql;
    std::string warning;
  };
  // The row numbers follow from the five entries: changing rowids 2 to 5 gives 4 rows, the first
  // being entry 2. X'41C3' is an A followed by the first byte of a two-byte UTF-8 character that
  // never ends. All 11 columns are filled, so an extra one exceeds the limit; the "two words" case
  // clears email to stay at 11, and its name is then the only obstacle.
  const Case cases[] = {
      {{"UPDATE wordmeaning SET wordfunction = 2 WHERE rowid >= 2"},
       "4 meaning rows have a wordfunction other than 0 (the first: entry 2); "
       "a new install stores 0"},
      {{"UPDATE wordmeaning SET word = NULL WHERE rowid = 3"},
       "1 meaning rows have a NULL word (the first: entry 3)"},
      {{"UPDATE wordmeaning SET language = 'xx' WHERE rowid = 5"},
       "1 meaning rows have another language than the dictionary's source "
       "language \"de\" (the first: entry 5)"},
      {{"UPDATE wordmeaning SET wordmeaning = CAST(X'41C3' AS TEXT) WHERE "
        "rowid = 4"},
       "1 meaning rows hold text in wordmeaning that is not valid UTF-8"},
      {{"UPDATE dictionaries SET version = X'3231'"},
       "the column version holds a number or a blob"},
      {{"ALTER TABLE dictionaries ADD COLUMN extra TEXT",
        "UPDATE dictionaries SET extra = 'x'"},
       "the column extra is left out: a dictionary element holds at most 11 "
       "attributes"},
      {{"ALTER TABLE dictionaries ADD COLUMN \"two words\" TEXT",
        "UPDATE dictionaries SET \"two words\" = 'x', email = NULL"},
       "the column two words is left out: its name is not one an attribute "
       "can have"},
      {{"ALTER TABLE dictionaries ADD COLUMN flag TEXT DEFAULT 'on'",
        "UPDATE dictionaries SET flag = NULL"},
       "the column flag is NULL, and has a default"},
      {{"ALTER TABLE wordmeaning ADD COLUMN note TEXT",
        "UPDATE wordmeaning SET note = 'n' WHERE rowid = 5"},
       "1 meaning rows hold values in columns a package does not carry "
       "(note)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const fs::path copy = CaseCopy(source, c.sql);
    const fs::path out = source.folder() / "warned.kdic";
    // The run without --strict in the previous round wrote this file, and it would make the check
    // that the strict run wrote nothing fail.
    fs::remove(out);
    // With --strict the same finding that is otherwise a warning becomes an error, and the export
    // stops with 1 before it writes.
    const ProgramResult strict =
        Db({"export", copy.string(), "--id", "1", out.string(), "--strict"});
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_THAT(strict.err, HasSubstr("error: dictionary \"Alpha's\" (id 1): " +
                                      c.warning));
    EXPECT_THAT(strict.err, HasSubstr("nothing written"));
    EXPECT_FALSE(fs::exists(out));

    // Repeats the export of the unchanged copy without --strict: the text after the prefix is the
    // same, but the package is written and the exit code is 0.
    const ProgramResult warned =
        Db({"export", copy.string(), "--id", "1", out.string()});
    EXPECT_EQ(warned.exit_code, 0);
    EXPECT_THAT(
        warned.err,
        HasSubstr("warning: dictionary \"Alpha's\" (id 1): " + c.warning));
    EXPECT_TRUE(fs::exists(out));
  }
}

TEST(KorvellaDbAdminTest, WhatTheToolRefuses) {
  Installation source("db_refusals");
  source.InstallXml(kAlpha, "alpha");
  const std::string database = source.database();
  const std::string out = (source.folder() / "refused.kdic").string();
  // Taken once before all cases and compared once after them. It matters most for the first case,
  // which names the database itself as the output.
  const std::vector<std::string> before = Dump(database);
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string says;
  };
  // Exit code 1 is for commands that are well formed but cannot be carried out, 2 for wrong usage.
  // The ansi case fails because of the emoji in one of the words, which code page 1252 does not
  // have.
  const Case cases[] = {
      {{"export", database, "Alpha's", database},
       1,
       "it is the same file as the input " + database},
      {{"export", database, "Alpha's", out, "--encoding", "ansi"},
       1,
       "cannot be written in code page 1252"},
      {{"export", database, "Gamma", out}, 1, "no dictionary is named"},
      {{"export", database, "Alpha's"}, 2, "export takes PATH"},
      {{"export", database, "Alpha's", out, "--scramble", "U"},
       2,
       "--scramble and --suffix go together"},
      {{"export", database, "--id", "x1", out}, 2, "--id takes a whole number"},
      {{"remove", database, "Alpha's", "--strict"},
       2,
       "unknown option --strict for remove"},
      {{"check", database, "--id", "1"}, 2, "unknown option --id for check"},
      {{"check"}, 2, "check takes PATH alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const ProgramResult result = Db(c.words);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says));
    // Holds for each case, since all of them share this output path and none may leave a file
    // there, not even a partial one.
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(Dump(database), before);
  // A wrong password opens nothing, and is never shown.
  const ProgramResult wrong = Db({"check", database}, "not-the-password");
  // A database that cannot be opened gives 1, not the 3 of an unsound one, so a mistyped password
  // is not mistaken for damage.
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err, HasSubstr(database));
  // Both streams are searched, so the password may not turn up in the report or in the error
  // message.
  EXPECT_THAT(wrong.out + wrong.err,
              ::testing::Not(HasSubstr("not-the-password")));
}

}  // namespace
}  // namespace korvella::e2e
