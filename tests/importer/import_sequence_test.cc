#include "importer/import_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdb/installer_lock.h"
#include "common/error.h"
#include "common/text.h"
#include "importer/exit_codes.h"
#include "package/package_builder.h"
#include "tests/appdb/failing_vfs.h"
#include "tests/importer/fake_toolkit.h"
#include "tests/support/program.h"

namespace korvella::importer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = FakeToolkit::Kind;

constexpr char kPassword[] = "sequence-test-pw";

std::string Document(const std::string& attributes, int entries,
                     const std::string& word_prefix = "w") {
  std::string xml = "<?xml version=\"1.0\"?>\n<Dictionary " + attributes + ">";
  for (int i = 0; i < entries; ++i) {
    xml += "<E Word=\"" + word_prefix + std::to_string(i) + "\" Meaning=\"m" +
           std::to_string(i) + "\"/>";
  }
  return xml + "</Dictionary>";
}

std::string Named(const std::string& name, int entries) {
  return Document("DictionaryName=\"" + name + "\" SourceLanguage=\"fr\"",
                  entries);
}

class ImportSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::ScratchFolder("korvella_sequence_");
    database_path_ = appdb::AppDatabasePath(folder_.string());
    appdb::AppDatabase::CreateSample(database_path_, kPassword);
    settings_.database_password = kPassword;
  }

  fs::path WritePackage(const std::string& xml) {
    const fs::path path = folder_ / ("package" + std::to_string(++packages_));
    const std::vector<uint8_t> bytes =
        package::BuildPackage(xml, package::PackageOptions{}, {});
    testing_support::WriteFile(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                               bytes.size()));
    return path;
  }

  // Runs the sequence on a fresh connection, as the installer does once.
  ImportResult Install(const std::string& xml, FakeToolkit& toolkit,
                       int max_page_growth = 0) {
    return InstallPath(WritePackage(xml).string(), toolkit, max_page_growth);
  }

  ImportResult InstallPath(const std::string& package_path,
                           FakeToolkit& toolkit, int max_page_growth = 0) {
    connection_ =
        appdb::AppDatabase::Open(database_path_, settings_.database_password);
    if (max_page_growth > 0) {
      // The database "fills up" after this many more pages.
      const int pages = std::stoi(Scalar("PRAGMA page_count"));
      Execute(*connection_, "PRAGMA max_page_count = " +
                                std::to_string(pages + max_page_growth));
    }
    ImportRequest request;
    request.package_path = package_path;
    request.database_path = database_path_;
    request.settings = &settings_;
    request.database = connection_.get();
    return RunImportSequence(toolkit, request);
  }

  ImportResult InstallQuietly(const std::string& xml) {
    FakeToolkit toolkit;
    return Install(xml, toolkit);
  }

  static void Execute(appdb::AppDatabase& db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.handle());
  }

  // The first column of the first row of `sql`, read on a connection of its
  // own; "" for no row.
  std::string Scalar(const std::string& sql) {
    auto db =
        appdb::AppDatabase::Open(database_path_, settings_.database_password);
    return Scalar(*db, sql);
  }

  static std::string Scalar(appdb::AppDatabase& db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr),
        SQLITE_OK)
        << sql;
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return value;
  }

  std::string Count(const std::string& table_and_filter) {
    return Scalar("SELECT count(*) FROM " + table_and_filter);
  }

  // Every dictionary, meaning and word row, for comparing states.
  static constexpr char kContentsSql[] =
      "SELECT group_concat(x, ';') FROM ("
      " SELECT id || ':' || dictionaryname AS x FROM dictionaries"
      " UNION ALL SELECT dictionaryid || ':' || word || '=' || wordmeaning"
      " FROM wordmeaning UNION ALL SELECT 'word ' || word FROM words)";
  std::string Contents() { return Scalar(kContentsSql); }

  // Contents and SQLite's integrity verdict, on one connection.
  std::string CheckedContents() {
    auto db =
        appdb::AppDatabase::Open(database_path_, settings_.database_password);
    return Scalar(*db, "PRAGMA integrity_check") + " " +
           Scalar(*db, kContentsSql);
  }

  fs::path folder_;
  std::string database_path_;
  ImportSettings settings_;
  std::unique_ptr<appdb::AppDatabase> connection_;
  int packages_ = 0;
};

TEST_F(ImportSequenceTest, NewDictionaryRunsEveryStepInOrder) {
  FakeToolkit toolkit;
  const ImportResult result = Install(Named("Petit", 3), toolkit);

  EXPECT_EQ(result.exit_code, kExitInstalled);
  EXPECT_THAT(
      toolkit.Log(),
      ElementsAre("SetStatus(Loading file...)", "HandlePendingMessages",
                  "SetStatus(Importing dictionary...)",
                  "SetDictionaryName(Petit)",
                  "SetProgressWidth(2004)",  // 6015 * 1 / 3 - 1
                  "HandlePendingMessages", "SetStatus(Repairing Database...)",
                  "HandlePendingMessages"));
  EXPECT_EQ(result.entries_read, 3);
  EXPECT_EQ(result.word_rows, 3);
  EXPECT_EQ(result.meaning_rows, 3);
  EXPECT_TRUE(result.compacted);
  EXPECT_EQ(Summary(result),
            "Installed \"Petit\": 3 entries read, 3 word rows and 3 meaning "
            "rows stored, 0 refused");

  const std::string id = Scalar("SELECT id FROM dictionaries");
  EXPECT_EQ(Scalar("SELECT sourcelanguage FROM dictionaries"), "fr");
  EXPECT_EQ(
      Scalar("SELECT group_concat(word || '=' || wordmeaning || '/' || "
             "dictionaryid || '/' || language || '/' || wordfunction) "
             "FROM wordmeaning"),
      "w0=m0/" + id + "/fr/0,w1=m1/" + id + "/fr/0,w2=m2/" + id + "/fr/0");
  EXPECT_EQ(Scalar("SELECT group_concat(word || '/' || language || '/' || "
                   "wordfunction || '/' || rank) FROM words"),
            "w0/fr/0/11,w1/fr/0/11,w2/fr/0/11");
  EXPECT_FALSE(fs::exists(folder_ / "Compact.mdb"));
}

TEST_F(ImportSequenceTest, ReplaceYesDeletesTheOldDictionaryButNotItsWords) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string old_id = Scalar("SELECT id FROM dictionaries");

  FakeToolkit toolkit;
  toolkit.answers = {true};
  const ImportResult result =
      Install(Document("DictionaryName=\"SAME\" SourceLanguage=\"fr\"", 2, "n"),
              toolkit);

  EXPECT_EQ(result.exit_code, kExitInstalled);
  const auto questions = toolkit.CallsOf(Kind::kAskYesNo);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].text,
            u"This dictionary already Exists. do you want to replace it?");
  EXPECT_EQ(questions[0].title, u"Add Korvella Dictionary");
  EXPECT_EQ(Count("dictionaries"), "1");
  EXPECT_NE(Scalar("SELECT id FROM dictionaries"), old_id);
  EXPECT_EQ(Count("wordmeaning WHERE dictionaryid=" + old_id), "0");
  EXPECT_EQ(Count("wordmeaning"), "2");
  EXPECT_EQ(Count("words"), "6");
}

TEST_F(ImportSequenceTest, ReplaceNoLeavesTheFileUntouched) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string before = testing_support::ReadFile(database_path_);

  FakeToolkit toolkit;
  toolkit.answers = {false};
  const ImportResult result = Install(Named("Same", 9), toolkit);

  EXPECT_EQ(result.exit_code, kExitDeclined);
  // The second look for a Cancel comes just before the question.
  EXPECT_THAT(
      toolkit.Log(),
      ElementsAre("SetStatus(Loading file...)", "HandlePendingMessages",
                  "HandlePendingMessages", ::testing::StartsWith("AskYesNo(")));
  connection_.reset();
  EXPECT_EQ(testing_support::ReadFile(database_path_), before);
}

TEST_F(ImportSequenceTest, PreparationFailuresLeaveTheDatabaseAsItWas) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string before = Contents();

  struct Case {
    std::string name;
    std::string package;  // a document, or a path when it starts with '/'
    std::vector<bool> answers;
    ErrorCode code;
    std::string described;
    std::string schema = "";  // run on the database first, and kept
  };
  const std::string eleven =
      "DictionaryName=\"Big\" SourceLanguage=\"fr\" TargetLanguage=\"a\" "
      "Author=\"a\" Version=\"a\" Description=\"a\" Copyright=\"a\" "
      "Category=\"a\" CreateDate=\"a\" Website=\"a\" Email=\"a\"";
  const Case cases[] = {
      {"missing file",
       "/nonexistent/package.kdic",
       {},
       ErrorCode::kFileNotFound,
       "/nonexistent/package.kdic"},
      {"not well-formed",
       "<?xml version=\"1.0\"?>\n<Dictionary a=\"1\" a=\"2\"/>",
       {},
       ErrorCode::kBadDocument,
       "line 2"},
      {"no declaration",
       "<Dictionary DictionaryName=\"X\"/>",
       {},
       ErrorCode::kBadDocument,
       "dictionary element"},
      {"twelve attributes",
       Document(eleven + " Extra=\"a\"", 1),
       {},
       ErrorCode::kBadDocument,
       "11"},
      {"no attributes",
       Document("", 1),
       {},
       ErrorCode::kNoSuchColumn,
       "dictionaries"},
      {"unknown column, new dictionary",
       Document("DictionaryName=\"New\" Colour=\"red\"", 2),
       {},
       ErrorCode::kNoSuchColumn,
       "Colour"},
      // Replacing deletes the old dictionary only together with adding the
      // new one: the old one survives a new one that cannot be added.
      {"unknown column after Yes",
       Document("DictionaryName=\"Same\" Colour=\"red\"", 2),
       {true},
       ErrorCode::kNoSuchColumn,
       "Colour"},
      // The dictionary row dropped or let replace another without an error:
      // the entries would belong to no row, or another dictionary's to none.
      {"dictionary row ignored",
       Named("Ignored", 2),
       {},
       ErrorCode::kDatabase,
       "dropped the row",
       "CREATE TRIGGER t BEFORE INSERT ON dictionaries WHEN new.dictionaryname"
       " = 'Ignored' BEGIN SELECT RAISE(IGNORE); END"},
      {"dictionary row replacing another",
       Named("Other", 2),
       {},
       ErrorCode::kDatabase,
       "replaced another dictionary's row",
       "ALTER TABLE dictionaries RENAME TO old; CREATE TABLE dictionaries(id "
       "INTEGER PRIMARY KEY AUTOINCREMENT, dictionaryname TEXT COLLATE NOCASE,"
       " sourcelanguage TEXT UNIQUE ON CONFLICT REPLACE); INSERT INTO "
       "dictionaries SELECT id, dictionaryname, sourcelanguage FROM old;"
       "DROP TABLE old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.schema.empty()) {
      auto db = appdb::AppDatabase::Open(database_path_, kPassword);
      Execute(*db, c.schema);
    }
    FakeToolkit toolkit;
    toolkit.answers.assign(c.answers.begin(), c.answers.end());
    const ImportResult result = c.package.starts_with("/")
                                    ? InstallPath(c.package, toolkit)
                                    : Install(c.package, toolkit);
    EXPECT_EQ(result.exit_code, kExitFailed);
    const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error_number, static_cast<int>(c.code));
    EXPECT_THAT(ToUtf8(reports[0].text), HasSubstr(c.described));
    // It stopped before the entries.
    EXPECT_TRUE(toolkit.CallsOf(Kind::kSetDictionaryName).empty());
    EXPECT_EQ(Contents(), before);
  }
  EXPECT_EQ(Count("words"), "4");
}

TEST_F(ImportSequenceTest, ProgressMovesAtEntriesOneHundredAndOneAndSoOn) {
  struct Case {
    int entries;
    std::vector<double> widths;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {6015.0 * 1 / 2 - 1}},
      {1000,
       {5.015, 6015.0 * 101 / 1000 - 1, 6015.0 * 201 / 1000 - 1,
        6015.0 * 301 / 1000 - 1, 6015.0 * 401 / 1000 - 1,
        6015.0 * 501 / 1000 - 1, 6015.0 * 601 / 1000 - 1,
        6015.0 * 701 / 1000 - 1, 6015.0 * 801 / 1000 - 1,
        6015.0 * 901 / 1000 - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    FakeToolkit toolkit;
    const ImportResult result =
        Install(Named("P" + std::to_string(c.entries), c.entries), toolkit);
    EXPECT_EQ(result.exit_code, kExitInstalled);
    EXPECT_TRUE(result.compacted);
    std::vector<double> widths;
    for (const auto& call : toolkit.CallsOf(Kind::kSetProgressWidth)) {
      widths.push_back(call.width);
    }
    ASSERT_EQ(widths.size(), c.widths.size());
    for (size_t i = 0; i < widths.size(); ++i) {
      EXPECT_DOUBLE_EQ(widths[i], c.widths[i]);
    }
    // One yield after loading, one per progress update and one before
    // compaction (with those while it runs).
    const std::vector<std::string> log = toolkit.Log();
    EXPECT_EQ(static_cast<size_t>(
                  std::count(log.begin(), log.end(), "HandlePendingMessages")),
              c.widths.size() + 2);
    EXPECT_EQ(Count("wordmeaning WHERE dictionaryid=(SELECT id FROM "
                    "dictionaries WHERE dictionaryname='P" +
                    std::to_string(c.entries) + "')"),
              std::to_string(c.entries));
  }
}

// A Cancel among the entries keeps every row written before it, and one
// before compaction the whole import; either way the run says what stays.
TEST_F(ImportSequenceTest, CancelAtAYieldKeepsEveryRowWrittenBeforeIt) {
  ASSERT_EQ(InstallQuietly(Named("Stopped", 3)).exit_code, kExitInstalled);
  struct Case {
    const char* what;
    std::string name;
    int entries;
    std::vector<bool> answers;
    int cancel_at;
    int stored;
    std::string notice;
  };
  const Case cases[] = {
      {"a new dictionary, at entry 101",
       "New",
       1000,
       {},
       3,
       102,
       "The import was cancelled: \"New\" stays installed with 102 of 1000 "
       "entries; running the installer again with this package replaces it "
       "whole."},
      {"a replacement, at entry 101",
       "Stopped",
       1000,
       {true},
       5,
       102,
       "The import was cancelled: the earlier dictionary \"Stopped\" was "
       "removed, and the new one stays installed with 102 of 1000 entries; "
       "running the installer again with this package replaces it whole."},
      {"a new dictionary, before compaction",
       "Whole",
       50,
       {},
       3,
       50,
       "The import was cancelled after all 50 entries of \"Whole\" were "
       "stored: the dictionary is installed, but the database was not "
       "compacted; the next installation compacts it."},
      {"a replacement, before compaction",
       "Whole",
       50,
       {true},
       5,
       50,
       "The import was cancelled after all 50 entries of \"Whole\" were "
       "stored in place of the earlier dictionary of that name, which was "
       "removed: the dictionary is installed, but the database was not "
       "compacted; the next installation compacts it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolkit toolkit;
    toolkit.answers.assign(c.answers.begin(), c.answers.end());
    toolkit.cancel_at = c.cancel_at;
    const ImportResult result = Install(Named(c.name, c.entries), toolkit);

    EXPECT_EQ(result.exit_code, kExitCancelled);
    EXPECT_FALSE(result.compacted);
    const std::string dictionary =
        "(SELECT id FROM dictionaries WHERE dictionaryname = '" + c.name + "')";
    EXPECT_EQ(Count("dictionaries WHERE dictionaryname = '" + c.name + "'"),
              "1");
    // Entries 0 to 101, or all.
    EXPECT_EQ(Count("wordmeaning WHERE dictionaryid = " + dictionary),
              std::to_string(c.stored));
    const std::vector<std::string> log = toolkit.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ShowInformation(Notice|" + c.notice + ")");
    EXPECT_EQ(toolkit.CallsOf(Kind::kShowInformation).size(), 1u);
    EXPECT_EQ(log[log.size() - 2], "HandlePendingMessages");
  }
}

// A row the database refuses is skipped and counted, and so is one that a
// conflict clause ignores or lets a later row replace: the counts of rows
// stored are those the tables hold, and the rest are named as what they are.
TEST_F(ImportSequenceTest, RowsLeftOutAreCountedAsWhatTheyAre) {
  constexpr char kWords[] =
      "ALTER TABLE words RENAME TO old_words; CREATE TABLE words(word TEXT, "
      "language TEXT, wordfunction INTEGER, rank INTEGER, ";
  constexpr char kMeanings[] =
      "ALTER TABLE wordmeaning RENAME TO old_meanings; CREATE TABLE "
      "wordmeaning(wordmeaning TEXT, word TEXT, dictionaryid INTEGER, "
      "language TEXT, wordfunction INTEGER, ";
  const struct {
    std::string schema;
    int64_t word_rows, meaning_rows, refused, ignored, replaced;
    const char* counted;  // in the summary
  } cases[] = {
      {"CREATE UNIQUE INDEX words_unique ON words(word)", 2, 4, 2, 0, 0,
       "2 word rows and 4 meaning rows stored, 2 refused"},
      {kWords + std::string("UNIQUE(word) ON CONFLICT IGNORE)"), 2, 4, 0, 2, 0,
       "2 word rows and 4 meaning rows stored, 0 refused, 2 ignored by the "
       "database"},
      {kWords + std::string("UNIQUE(word, language) ON CONFLICT REPLACE)"), 2,
       4, 0, 0, 2,
       "2 word rows and 4 meaning rows stored, 0 refused, 2 replaced by "
       "later rows"},
      {kMeanings + std::string("UNIQUE(word) ON CONFLICT REPLACE);") + kWords +
           "note TEXT NOT NULL ON CONFLICT IGNORE)",
       0, 2, 0, 4, 2,
       "0 word rows and 2 meaning rows stored, 0 refused, 4 ignored by the "
       "database, 2 replaced by later rows"},
  };
  // Entries 1 and 3 repeat the word of entry 0.
  const std::string xml =
      "<?xml version=\"1.0\"?><D DictionaryName=\"Dup\">"
      "<E Word=\"a\" M=\"1\"/><E Word=\"a\" M=\"2\"/><E Word=\"b\" M=\"3\"/>"
      "<E Word=\"a\" M=\"4\"/></D>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    fs::remove(database_path_);
    appdb::AppDatabase::CreateSample(database_path_, kPassword);
    {
      auto db = appdb::AppDatabase::Open(database_path_, kPassword);
      Execute(*db, c.schema);
    }
    FakeToolkit toolkit;
    const ImportResult result = Install(xml, toolkit);

    EXPECT_EQ(result.exit_code, kExitInstalled);
    EXPECT_EQ(result.word_rows, c.word_rows);
    EXPECT_EQ(result.meaning_rows, c.meaning_rows);
    EXPECT_EQ(result.refused_rows, c.refused);
    EXPECT_EQ(result.ignored_rows, c.ignored);
    EXPECT_EQ(result.replaced_rows, c.replaced);
    EXPECT_EQ(Count("words"), std::to_string(c.word_rows));
    EXPECT_EQ(Count("wordmeaning"), std::to_string(c.meaning_rows));
    EXPECT_EQ(Summary(result),
              std::string("Installed \"Dup\": 4 entries read, ") + c.counted);
    EXPECT_TRUE(toolkit.CallsOf(Kind::kReportUnhandledError).empty());
    // Only a refusal is a fault worth a Notice: the others are what the
    // schema asks for.
    const auto notices = toolkit.CallsOf(Kind::kShowInformation);
    ASSERT_EQ(notices.size(), c.refused > 0 ? 1u : 0u);
    if (c.refused == 0) continue;
    EXPECT_EQ(notices[0].title, u"Notice");
    EXPECT_THAT(ToUtf8(notices[0].text),
                HasSubstr("refused 2 word and meaning rows"));
    EXPECT_THAT(ToUtf8(notices[0].text),
                HasSubstr("adding a row to words: UNIQUE constraint failed"));
  }
}

// A cancel seen before the first entry (pressed while the package loaded,
// or while the question was open) ends the run with nothing written.
TEST_F(ImportSequenceTest, CancelBeforeTheEntriesWritesNothing) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string before = Contents();
  struct Case {
    const char* what;
    std::string name;
    std::vector<bool> answers;
    int cancel_at;
  };
  const Case cases[] = {
      {"while loading a new dictionary", "New", {}, 1},
      {"while loading a replacement", "Same", {}, 1},
      // Seen at the look just before the question, which is not asked.
      {"after the load, before the question", "Same", {}, 2},
      {"at the question, then Yes", "Same", {true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolkit toolkit;
    toolkit.answers.assign(c.answers.begin(), c.answers.end());
    toolkit.cancel_at = c.cancel_at;
    const ImportResult result = Install(Named(c.name, 300), toolkit);
    EXPECT_EQ(result.exit_code, kExitCancelled);
    EXPECT_TRUE(toolkit.answers.empty());
    EXPECT_TRUE(toolkit.CallsOf(Kind::kSetDictionaryName).empty());
    connection_.reset();
    EXPECT_EQ(CheckedContents(), "ok " + before);
  }
}

// A long text is parsed while its first entries are written: one found
// faulty on the way is reported as a fault found before anything was
// written, and leaves nothing, whether the run went on, was cancelled or
// was about to replace a dictionary (whose question is then not asked).
TEST_F(ImportSequenceTest, ALongTextFoundFaultyWhileItsEntriesAreWritten) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string before = Contents();
  constexpr int kEntries = 50'000;  // over a million characters of text
  const auto unclosed = [&](const std::string& name) {
    const std::string xml = Named(name, kEntries);
    return xml.substr(0, xml.size() - 1);
  };
  struct Case {
    const char* what;
    std::string name;
    int cancel_at;
  };
  const Case cases[] = {
      {"a new dictionary", "New", 0},
      {"cancelled at entry 101", "New", 3},
      {"a replacement", "Same", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolkit toolkit;
    toolkit.answers = {true};
    toolkit.cancel_at = c.cancel_at;
    const ImportResult result = Install(unclosed(c.name), toolkit);
    EXPECT_EQ(result.exit_code, kExitFailed);
    const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(ToUtf8(reports[0].text),
                ::testing::StartsWith("the document cannot be read: line 2, "));
    EXPECT_THAT(ToUtf8(reports[0].text), ::testing::Not(HasSubstr("entries")));
    EXPECT_EQ(toolkit.answers.size(), 1u);  // nobody was asked
    connection_.reset();
    EXPECT_EQ(CheckedContents(), "ok " + before);
  }

  // The same text whole is stored whole, in document order.
  FakeToolkit toolkit;
  const ImportResult result = Install(Named("New", kEntries), toolkit);
  EXPECT_EQ(result.exit_code, kExitInstalled);
  EXPECT_EQ(result.entries_read, kEntries);
  EXPECT_EQ(Count("wordmeaning WHERE dictionaryid = (SELECT id FROM "
                  "dictionaries WHERE dictionaryname = 'New') AND word = 'w' "
                  "|| (rowid - 5) AND wordmeaning = 'm' || (rowid - 5)"),
            std::to_string(kEntries));
  // The window's fill only ever grows, to the frame's width at most.
  double last = -1;
  for (const auto& call : toolkit.CallsOf(Kind::kSetProgressWidth)) {
    EXPECT_GE(call.width, last);
    EXPECT_LT(call.width, toolkit.ProgressFrameWidth());
    last = call.width;
  }
  EXPECT_GT(last, toolkit.ProgressFrameWidth() * 0.99);
}

// A Cancel before anything is written ends the run without waiting for the
// rest of a long text: its parse is abandoned, so a fault at its end, which
// a run that waited for the text would report, is never found.
TEST_F(ImportSequenceTest, ACancelBeforeTheEntriesAbandonsTheParse) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  const std::string before = Contents();
  constexpr int kEntries = 50'000;  // over a million characters of text
  for (const char* name : {"New", "Same"}) {
    SCOPED_TRACE(name);
    const std::string xml = Named(name, kEntries);
    FakeToolkit toolkit;
    toolkit.cancel_at = 1;  // while the package loaded
    const ImportResult result = Install(xml.substr(0, xml.size() - 1), toolkit);
    EXPECT_EQ(result.exit_code, kExitCancelled);
    EXPECT_TRUE(toolkit.CallsOf(Kind::kReportUnhandledError).empty());
    EXPECT_TRUE(toolkit.CallsOf(Kind::kAskYesNo).empty());
    connection_.reset();
    EXPECT_EQ(CheckedContents(), "ok " + before);
  }
}

// The application's own rule may undo the whole transaction with one row
// (a trigger's RAISE(ROLLBACK)): the import stops there, says why, and
// leaves no row without its dictionary.
TEST_F(ImportSequenceTest, ATransactionRolledBackByTheDatabaseEndsTheImport) {
  ASSERT_EQ(InstallQuietly(Named("Same", 4)).exit_code, kExitInstalled);
  {
    auto db = appdb::AppDatabase::Open(database_path_, kPassword);
    Execute(*db,
            "CREATE TRIGGER no_m7 BEFORE INSERT ON wordmeaning "
            "WHEN NEW.wordmeaning = 'm7' "
            "BEGIN SELECT RAISE(ROLLBACK, 'm7 is not allowed'); END");
  }
  const std::string before = Contents();
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new");
    FakeToolkit toolkit;
    if (replacing) toolkit.answers = {true};
    const ImportResult result =
        Install(Named(replacing ? "Same" : "New", 20), toolkit);
    EXPECT_EQ(result.exit_code, kExitFailed);
    const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(ToUtf8(reports[0].text),
                HasSubstr("0 of 20 entries were stored"));
    EXPECT_THAT(ToUtf8(reports[0].text),
                HasSubstr("rolled back the transaction"));
    EXPECT_THAT(ToUtf8(reports[0].text), HasSubstr("m7 is not allowed"));
    connection_.reset();
    EXPECT_EQ(CheckedContents(), "ok " + before);
  }
}

// Another installer of the same database runs to its end first; a Cancel
// while waiting for it writes nothing.
TEST_F(ImportSequenceTest, AnotherInstallersRunIsWaitedFor) {
  const std::string before = Contents();
  std::optional<appdb::InstallerLock> other(std::in_place, database_path_);
  ASSERT_TRUE(other->TryTake());
  FakeToolkit toolkit;
  toolkit.cancel_at = 4;
  const ImportResult result = Install(Named("Waiting", 3), toolkit);
  EXPECT_EQ(result.exit_code, kExitCancelled);
  EXPECT_THAT(toolkit.Log(),
              ElementsAre("SetStatus(Loading file...)", "HandlePendingMessages",
                          "SetStatus(Waiting for another installer...)",
                          "HandlePendingMessages", "HandlePendingMessages",
                          "HandlePendingMessages"));
  connection_.reset();
  EXPECT_EQ(Contents(), before);

  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.reset();
  });
  FakeToolkit patient;
  const ImportResult installed = Install(Named("Waiting", 3), patient);
  release.join();
  EXPECT_EQ(installed.exit_code, kExitInstalled);
  EXPECT_EQ(Count("wordmeaning"), "3");
}

// Words in no order an index keeps (entry i holds number i * 7919 % 3001),
// a few of them repeated under a unique index on the meanings' words.
// Whatever order the rows are written in, they are numbered as the entries
// come, the later of two equal words is the one refused, and a cancel keeps
// exactly the entries up to its yield.
TEST_F(ImportSequenceTest, AShuffledDictionaryIsStoredInDocumentOrder) {
  {
    auto db = appdb::AppDatabase::Open(database_path_, kPassword);
    Execute(*db, "CREATE UNIQUE INDEX meaning_words ON wordmeaning(word)");
  }
  constexpr int kEntries = 3001;
  std::string xml =
      "<?xml version=\"1.0\"?><D DictionaryName=\"Mixed\" "
      "SourceLanguage=\"fr\">";
  std::vector<std::string> expected_words;
  for (int i = 0; i < kEntries; ++i) {
    // Every 500th entry repeats the word of the entry before it.
    const int number =
        i % 500 == 499 ? (i - 1) * 7919 % kEntries : i * 7919 % kEntries;
    const std::string word = "w" + std::to_string(number);
    xml += "<E Word=\"" + word + "\" Meaning=\"m" + std::to_string(i) + "\"/>";
    expected_words.push_back(word);
  }
  xml += "</D>";
  const auto rows_in_order = [&](int entries) {
    std::string words, meanings;
    for (int i = 0; i < entries; ++i) {
      words += (i ? "," : "") + expected_words[i];
      if (i % 500 == 499) continue;  // refused: the word came just before
      meanings += (meanings.empty() ? "" : ",") + expected_words[i] + "=m" +
                  std::to_string(i);
    }
    return words + " " + meanings;
  };
  const auto stored_rows = [&] {
    return Scalar(
               "SELECT group_concat(word) FROM "
               "(SELECT word FROM words ORDER BY rowid)") +
           " " +
           Scalar(
               "SELECT group_concat(word || '=' || wordmeaning) FROM "
               "(SELECT * FROM wordmeaning ORDER BY rowid)");
  };

  FakeToolkit cancelling;
  cancelling.cancel_at = 17;  // at entry 1501, after the yield of the load
  ImportResult result = Install(xml, cancelling);
  EXPECT_EQ(result.exit_code, kExitCancelled);
  EXPECT_EQ(result.entries_read, 1502);
  EXPECT_EQ(result.word_rows, 1502);
  EXPECT_EQ(result.meaning_rows, 1502 - 3);
  EXPECT_EQ(result.refused_rows, 3);
  EXPECT_EQ(stored_rows(), rows_in_order(1502));

  FakeToolkit toolkit;
  toolkit.answers = {true};
  result = Install(xml, toolkit);
  EXPECT_EQ(result.exit_code, kExitInstalled);
  EXPECT_EQ(result.word_rows, kEntries);
  EXPECT_EQ(result.meaning_rows, kEntries - 6);
  EXPECT_EQ(result.refused_rows, 6);
  // The replaced dictionary's words stay; its meanings went with it.
  EXPECT_EQ(Count("words"), std::to_string(1502 + kEntries));
  const std::string rows = rows_in_order(kEntries);
  EXPECT_EQ(Scalar("SELECT group_concat(word || '=' || wordmeaning) FROM "
                   "(SELECT * FROM wordmeaning ORDER BY rowid)"),
            rows.substr(rows.find(' ') + 1));
  EXPECT_EQ(Scalar("PRAGMA integrity_check"), "ok");
}

// Under a conflict clause that lets a later row replace an earlier one, a
// cancel in the first batch of a shuffled dictionary leaves the word rows of
// exactly the entries it keeps: a later entry's row, written before the
// cancel, would have replaced an earlier entry's and gone with the cancel.
TEST_F(ImportSequenceTest, ACancelUnderReplaceKeepsTheWordsOfTheKeptEntries) {
  {
    auto db = appdb::AppDatabase::Open(database_path_, kPassword);
    Execute(*db,
            "ALTER TABLE words RENAME TO old_words; CREATE TABLE words(word "
            "TEXT UNIQUE ON CONFLICT REPLACE, language TEXT, wordfunction "
            "INTEGER, rank INTEGER)");
  }
  constexpr int kEntries = 3001;
  std::string xml =
      "<?xml version=\"1.0\"?><D DictionaryName=\"Mixed\" "
      "SourceLanguage=\"fr\">";
  for (int i = 0; i < kEntries; ++i) {
    // Every third entry repeats the word of one about half as far in.
    const int number = (i % 3 == 2 ? i / 2 : i) * 7919 % kEntries;
    xml += "<E Word=\"w" + std::to_string(number) + "\" Meaning=\"m" +
           std::to_string(i) + "\"/>";
  }
  xml += "</D>";

  FakeToolkit cancelling;
  cancelling.cancel_at = 17;  // at entry 1501, after the yield of the load
  const ImportResult result = Install(xml, cancelling);
  EXPECT_EQ(result.exit_code, kExitCancelled);
  EXPECT_EQ(result.entries_read, 1502);
  EXPECT_EQ(Count("wordmeaning"), "1502");
  EXPECT_EQ(Count("wordmeaning WHERE word NOT IN (SELECT word FROM words)"),
            "0");
  const std::string distinct =
      Scalar("SELECT count(DISTINCT word) FROM wordmeaning");
  EXPECT_EQ(Count("words"), distinct);
  EXPECT_EQ(std::to_string(result.word_rows), distinct);
  EXPECT_EQ(result.word_rows + result.replaced_rows, 1502);
}

TEST_F(ImportSequenceTest, StorageFailureStopsTheImportAndSaysSo) {
  ASSERT_EQ(InstallQuietly(Named("Kept", 5)).exit_code, kExitInstalled);
  const std::string before = Contents();

  FakeToolkit toolkit;
  toolkit.answers = {true};
  const ImportResult result =
      Install(Named("Kept", 3000), toolkit, /*max_page_growth=*/30);

  EXPECT_EQ(result.exit_code, kExitFailed);
  const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error_number, static_cast<int>(ErrorCode::kDatabase));
  EXPECT_THAT(ToUtf8(reports[0].text),
              HasSubstr("0 of 3000 entries were stored"));
  EXPECT_FALSE(result.compacted);
  // Nothing was committed, so the replaced dictionary is still there.
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(ImportSequenceTest, CompactionFailureIsANoticeAndStillASuccess) {
  // A folder where the compacted copy should go cannot be replaced by it.
  fs::create_directories(folder_ / "Compact.mdb" / "keep");
  FakeToolkit toolkit;
  const ImportResult result = Install(Named("Uncompacted", 3), toolkit);

  EXPECT_EQ(result.exit_code, kExitInstalled);
  EXPECT_FALSE(result.compacted);
  const auto notices = toolkit.CallsOf(Kind::kShowInformation);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, u"Notice");
  EXPECT_THAT(ToUtf8(notices[0].text), HasSubstr("Compact.mdb"));
  EXPECT_EQ(Count("wordmeaning"), "3");
}

using Operation = appdb::testing::FailingVfs::Operation;

// Notes how many writes and syncs had reached the storage, and what the
// database file held, when compaction was about to begin (the import's
// connection is closed by then).
class BoundaryToolkit : public FakeToolkit {
 public:
  BoundaryToolkit(const appdb::testing::FailingVfs& vfs, fs::path database)
      : vfs_(vfs), database_(std::move(database)) {}

  void SetStatus(const std::u16string& text) override {
    if (text == u"Repairing Database...") {
      for (const Operation operation : {Operation::kWrite, Operation::kSync}) {
        before_compaction[static_cast<int>(operation)] = vfs_.count(operation);
      }
      file_before_compaction = testing_support::ReadFile(database_);
    }
    FakeToolkit::SetStatus(text);
  }

  int before_compaction[2] = {-1, -1};
  std::string file_before_compaction;

 private:
  const appdb::testing::FailingVfs& vfs_;
  const fs::path database_;
};

// Every write and every sync of a run that replaces a dictionary, failed in
// turn below the database: once (an I/O error), and from then on (a full
// disk, a dead device). A failure in the import stops it with a report and
// leaves the database as it was; one in compaction is a "Notice" on an
// import that stands, and leaves the database as the import left it.
TEST_F(ImportSequenceTest, StorageFailuresAtEveryWriteAndSync) {
  // Without a password: the key derivation at every open would make the
  // sweep ten times as slow, and the failures come from below the codec.
  fs::remove(database_path_);
  appdb::AppDatabase::CreateSample(database_path_, "");
  settings_.database_password = "";
  ASSERT_EQ(InstallQuietly(Named("Kept", 5)).exit_code, kExitInstalled);
  const std::string contents_before = CheckedContents();
  // It replaces "Kept": a failed run must leave the old one whole.
  const std::string package = WritePackage(Named("Kept", 1000)).string();
  const fs::path base = folder_ / "base.accdb";
  fs::copy_file(database_path_, base);
  const auto restore = [&] {
    fs::remove(database_path_ + "-journal");
    fs::copy_file(base, database_path_, fs::copy_options::overwrite_existing);
  };

  appdb::testing::FailingVfs vfs;
  int in_import[2];
  int in_run[2];
  std::string contents_imported;
  {
    BoundaryToolkit toolkit(vfs, database_path_);
    toolkit.answers = {true};
    const int start[2] = {vfs.count(Operation::kWrite),
                          vfs.count(Operation::kSync)};
    ASSERT_TRUE(InstallPath(package, toolkit).compacted);
    for (int k = 0; k < 2; ++k) {
      in_import[k] = toolkit.before_compaction[k] - start[k];
      in_run[k] = vfs.count(static_cast<Operation>(k)) - start[k];
    }
    connection_.reset();
    contents_imported = CheckedContents();
  }
  ASSERT_TRUE(contents_before.starts_with("ok "));
  ASSERT_GT(in_import[0], 0);
  ASSERT_GT(in_run[1], in_import[1]);

  int injected = 0;
  for (const Operation operation : {Operation::kWrite, Operation::kSync}) {
    const int k = static_cast<int>(operation);
    for (int n = 1; n <= in_run[k]; ++n) {
      const bool sticky = n % 2 == 0;
      SCOPED_TRACE(std::string(k == 0 ? "write " : "sync ") +
                   std::to_string(n) + (sticky ? " and on" : " only"));
      restore();
      BoundaryToolkit toolkit(vfs, database_path_);
      toolkit.answers = {true};
      const int rc = operation == Operation::kSync ? SQLITE_IOERR_FSYNC
                     : sticky                      ? SQLITE_FULL
                                                   : SQLITE_IOERR_WRITE;
      vfs.FailNth(operation, n, rc, sticky);
      const ImportResult result = InstallPath(package, toolkit);
      vfs.FailNth(operation, 0, 0);
      connection_.reset();
      ++injected;

      if (n <= in_import[k]) {
        EXPECT_EQ(result.exit_code, kExitFailed);
        const auto reports = toolkit.CallsOf(Kind::kReportUnhandledError);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].error_number,
                  static_cast<int>(ErrorCode::kDatabase));
        EXPECT_THAT(ToUtf8(reports[0].text), HasSubstr(sqlite3_errstr(rc)));
        EXPECT_TRUE(toolkit.CallsOf(Kind::kShowInformation).empty());
        EXPECT_EQ(CheckedContents(), contents_before);
      } else {
        EXPECT_EQ(result.exit_code, kExitInstalled);
        EXPECT_FALSE(result.compacted);
        const auto notices = toolkit.CallsOf(Kind::kShowInformation);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, u"Notice");
        EXPECT_THAT(ToUtf8(notices[0].text), HasSubstr(database_path_));
        // Compaction rewrites the file in place: a write that fails after
        // others reached it, with the rollback's own writes failing too,
        // leaves the journal that the next open plays back.
        EXPECT_TRUE(testing_support::ReadFile(database_path_) ==
                        toolkit.file_before_compaction ||
                    fs::exists(database_path_ + "-journal"));
        EXPECT_FALSE(fs::exists(folder_ / "Compact.mdb"));
        EXPECT_EQ(CheckedContents(), contents_imported);
      }
      if (HasFailure()) return;
    }
  }
  std::cout << injected << " storage failures injected (" << in_run[0]
            << " writes, " << in_run[1] << " syncs; " << in_import[0] << " and "
            << in_import[1] << " of them in the import)\n";
}

// Compaction runs while the window handles its messages, however small
// the import: a Cancel then stops it, and the run ends as a Cancel before
// it does, the import whole and the database file exactly as the import
// left it. Plain, on a connection of compaction's own; encrypted, on the
// import's.
class CancelDuringCompactionTest
    : public ImportSequenceTest,
      public ::testing::WithParamInterface<const char*> {};

TEST_P(CancelDuringCompactionTest, ACancelDuringCompactionStopsIt) {
  fs::remove(database_path_);
  settings_.database_password = GetParam();
  appdb::AppDatabase::CreateSample(database_path_, settings_.database_password);
  {
    // Much to compact: more rows than SQLite's page cache holds, so that
    // the compacted copy is written to its temporary file, and as many
    // deleted.
    auto db =
        appdb::AppDatabase::Open(database_path_, settings_.database_password);
    Execute(*db, R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                              WHERE i < 40000)
        INSERT INTO words
        SELECT printf('word %d %.100c', i, 'y'), 'cs', 0, 11 FROM n;
      DELETE FROM words WHERE rowid % 2 = 0;
    )");
  }
  const std::string words_before = Count("words");
  appdb::testing::FailingVfs vfs;
  // Slow storage: the copy takes several of the window's intervals.
  vfs.WatchWrites([](std::string_view) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  BoundaryToolkit toolkit(vfs, database_path_);
  toolkit.cancel_at = 4;  // the first yield after "Repairing Database..."
  const ImportResult result = Install(Named("Whole", 3), toolkit);
  connection_.reset();

  EXPECT_EQ(result.exit_code, kExitCancelled);
  EXPECT_FALSE(result.compacted);
  const std::vector<FakeToolkit::Call>& calls = toolkit.calls;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.end()[-4].text, u"Repairing Database...");
  EXPECT_EQ(calls.end()[-3].kind, Kind::kHandlePendingMessages);
  EXPECT_EQ(calls.end()[-2].kind, Kind::kHandlePendingMessages);
  // The run says what it left: the whole import, not compacted.
  EXPECT_EQ(calls.end()[-1].kind, Kind::kShowInformation);
  EXPECT_THAT(ToUtf8(calls.end()[-1].text),
              HasSubstr("after all 3 entries of \"Whole\" were stored: the "
                        "dictionary is installed, but the database was not "
                        "compacted"));
  EXPECT_EQ(testing_support::ReadFile(database_path_),
            toolkit.file_before_compaction);
  EXPECT_FALSE(fs::exists(database_path_ + "-journal"));
  EXPECT_FALSE(fs::exists(folder_ / "Compact.mdb"));
  EXPECT_EQ(Count("wordmeaning"), "3");
  EXPECT_EQ(std::stoi(Count("words")), std::stoi(words_before) + 3);
  EXPECT_EQ(Scalar("PRAGMA integrity_check"), "ok");
  EXPECT_NE(Scalar("PRAGMA freelist_count"), "0");
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CancelDuringCompactionTest,
                         ::testing::Values("", kPassword),
                         [](const auto& info) {
                           return *info.param == '\0' ? "Plain" : "Encrypted";
                         });

// Once the import has committed on the way (at the first yield after a
// second of writing), every write from the next yield on fails, as on a disk
// that has filled up. A sync alone is no sign of a commit: SQLite also syncs
// the journal when a large transaction spills pages from its cache; so a
// second connection looks for committed rows after each new sync.
class FillingToolkit : public FakeToolkit {
 public:
  FillingToolkit(appdb::testing::FailingVfs& vfs, std::string database_path)
      : vfs_(vfs),
        database_path_(std::move(database_path)),
        syncs_seen_(vfs.count(Operation::kSync)) {}

  bool full() const { return full_; }

  void SetStatus(const std::u16string& text) override {
    importing_ = text == u"Importing dictionary...";
    FakeToolkit::SetStatus(text);
  }

  bool HandlePendingMessages() override {
    // A yield while a large batch commits on its own thread sees the
    // commit's syncs with the database still locked: the syncs count as
    // seen only once the committed words can be read.
    if (importing_ && !full_ && vfs_.count(Operation::kSync) > syncs_seen_ &&
        HasCommittedWords()) {
      syncs_seen_ = vfs_.count(Operation::kSync);
      vfs_.FailNth(Operation::kWrite, 1, SQLITE_FULL, /*sticky=*/true);
      full_ = true;
    }
    return FakeToolkit::HandlePendingMessages();
  }

 private:
  // False also while the importing connection holds the database locked
  // (after a spill, until its commit).
  bool HasCommittedWords() const {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    bool found = false;
    if (sqlite3_open_v2(database_path_.c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM words)", -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      found = sqlite3_column_int(statement, 0) == 1;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
  }

  appdb::testing::FailingVfs& vfs_;
  const std::string database_path_;
  int syncs_seen_;
  bool importing_ = false;
  bool full_ = false;
};

// The report's count of stored entries is what the database holds: the
// entries before the last commit, in order, and not one more.
TEST_F(ImportSequenceTest, AFailureAfterACommitReportsWhatWasStored) {
  // As in StorageFailuresAtEveryWriteAndSync, without a password.
  settings_.database_password = "";
  appdb::testing::FailingVfs vfs;
  // Enough entries for more than a second of writing on this machine: the
  // run stops soon after its first commit.
  int entries = 400'000;
  std::unique_ptr<FillingToolkit> toolkit;
  ImportResult result;
  while (true) {
    fs::remove(database_path_);
    appdb::AppDatabase::CreateSample(database_path_, "");
    const std::string package = WritePackage(Named("Big", entries)).string();
    toolkit = std::make_unique<FillingToolkit>(vfs, database_path_);
    result = InstallPath(package, *toolkit);
    vfs.FailNth(Operation::kWrite, 0, 0);
    connection_.reset();
    if (toolkit->full() || entries > 5'000'000) break;
    entries *= 3;
  }

  EXPECT_EQ(result.exit_code, kExitFailed);
  const auto reports = toolkit->CallsOf(Kind::kReportUnhandledError);
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ToUtf8(reports[0].text);
  const std::string of = " of " + std::to_string(entries) + " entries";
  ASSERT_THAT(report, HasSubstr(of));
  const std::string stored = report.substr(0, report.find(of));
  EXPECT_GT(std::stoi(stored), 0) << report;
  EXPECT_LT(std::stoi(stored), entries) << report;
  EXPECT_EQ(Count("wordmeaning"), stored);
  EXPECT_EQ(Count("words"), stored);
  EXPECT_EQ(Scalar("SELECT count(*) FROM wordmeaning WHERE word != 'w' || "
                   "(rowid - 1) OR wordmeaning != 'm' || (rowid - 1)"),
            "0");
  EXPECT_EQ(Scalar("PRAGMA integrity_check"), "ok");
}

// Cancels at the first yield that comes while a batch commits: one that the
// storage saw a sync before, since the last yield. (The rows stay in the
// page cache until a commit, so nothing else syncs; a yield that no move of
// the window's fill comes before may also be a wait for the parse.)
class CancelDuringCommitToolkit : public FakeToolkit {
 public:
  explicit CancelDuringCommitToolkit(const appdb::testing::FailingVfs& vfs)
      : vfs_(vfs), syncs_(vfs.count(Operation::kSync)) {}

  bool HandlePendingMessages() override {
    const int syncs = vfs_.count(Operation::kSync);
    const bool during_commit =
        !CallsOf(Kind::kSetDictionaryName).empty() && syncs != syncs_;
    syncs_ = syncs;
    if (during_commit) ++commit_yields;
    if (during_commit && fail) throw std::bad_alloc();
    FakeToolkit::HandlePendingMessages();
    return during_commit && cancel;
  }
  bool cancel = false;
  bool fail = false;  // the window runs out of memory instead
  int commit_yields = 0;

 private:
  const appdb::testing::FailingVfs& vfs_;
  int syncs_;
};

TEST_F(ImportSequenceTest, TheWindowHandlesMessagesWhileALargeImportCommits) {
  settings_.database_password = "";
  fs::remove(database_path_);
  appdb::AppDatabase::CreateSample(database_path_, "");
  appdb::testing::FailingVfs vfs;
  // Slow storage: every write takes a while, so a commit lasts several of
  // the window's intervals.
  vfs.WatchWrites([](std::string_view) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  constexpr int kEntries = 100'000;
  const std::string package = WritePackage(Named("Big", kEntries)).string();

  CancelDuringCommitToolkit cancelling(vfs);
  cancelling.cancel = true;
  ImportResult result = InstallPath(package, cancelling);
  connection_.reset();
  EXPECT_EQ(result.exit_code, kExitCancelled);
  ASSERT_GT(cancelling.commit_yields, 0);
  // Everything of the batches committed stays, and nothing after them.
  EXPECT_THAT(result.entries_read, ::testing::AnyOf(16'384, 81'920, kEntries));
  EXPECT_EQ(Count("wordmeaning"), std::to_string(result.entries_read));
  EXPECT_EQ(Count("words"), std::to_string(result.entries_read));
  EXPECT_EQ(Scalar("SELECT count(*) FROM wordmeaning WHERE word != 'w' || "
                   "(rowid - 1) OR wordmeaning != 'm' || (rowid - 1)"),
            "0");
  const auto notices = cancelling.CallsOf(Kind::kShowInformation);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(ToUtf8(notices[0].text),
              HasSubstr(result.entries_read == kEntries
                            ? "after all 100000 entries"
                            : std::to_string(result.entries_read) +
                                  " of 100000 entries"));

  // A window that fails meanwhile ends the run once the commit is done, and
  // the report counts what that commit stored.
  fs::remove(database_path_);
  appdb::AppDatabase::CreateSample(database_path_, "");
  CancelDuringCommitToolkit failing(vfs);
  failing.fail = true;
  result = InstallPath(package, failing);
  connection_.reset();
  EXPECT_EQ(result.exit_code, kExitFailed);
  const auto reports = failing.CallsOf(Kind::kReportUnhandledError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(ToUtf8(reports[0].text),
              HasSubstr(Count("words") + " of " + std::to_string(kEntries) +
                        " entries were stored"));
  EXPECT_THAT(Count("words"), ::testing::AnyOf("16384", "81920", "100000"));

  // Not cancelled, the import goes on through its commits to the end.
  fs::remove(database_path_);
  appdb::AppDatabase::CreateSample(database_path_, "");
  CancelDuringCommitToolkit watching(vfs);
  result = InstallPath(package, watching);
  connection_.reset();
  EXPECT_EQ(result.exit_code, kExitInstalled);
  EXPECT_GT(watching.commit_yields, 0);
  EXPECT_EQ(Count("wordmeaning"), std::to_string(kEntries));
}

}  // namespace
}  // namespace korvella::importer
