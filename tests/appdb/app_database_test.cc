/*
 * Exercises AppDatabase against real SQLCipher files, each test working in a temporary folder of
 * its own. A test usually creates the sample and opens it through the fixture, writes rows through
 * the class under test, then reads them back with SQL on the same connection or by reopening the
 * file. Failures are caught as Error values, so code and description can be checked after any
 * cleanup. Tests that write words or meanings call OpenEntryTables first. Since creation refuses
 * an existing file, tests that loop over several databases delete the previous one before making
 * the next.
 */
#include "appdb/app_database.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "appdb/sqlite_util.h"
#include "common/error.h"
#include "common/text.h"
#include "tests/appdb/failing_vfs.h"

namespace korvella::appdb {
namespace {

namespace fs = std::filesystem;

// Distinctive, so that finding it in an error description cannot be a coincidence.
constexpr char kPassword[] = "Pa55-Unmistakable-Key";

// The error `action` raises, or none.
std::optional<Error> Raised(const std::function<void()>& action) {
  // Only Error is caught; an exception of any other type goes on to the test framework and fails
  // the test.
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// EXPECT, since the framework allows ASSERT only in functions that return void; the SQL is printed
// to tell which query gave no row.
int64_t QueryInt(AppDatabase& db, const std::string& sql) {
  Statement query(db.handle(), sql, "test query");
  EXPECT_TRUE(query.Step()) << sql;
  return query.ColumnInt64(0);
}

// The first column of each row, in the order the SQL yields; a test that expects several rows
// needs an ORDER BY.
std::vector<std::u16string> QueryTexts(AppDatabase& db,
                                       const std::string& sql) {
  Statement query(db.handle(), sql, "test query");
  std::vector<std::u16string> texts;
  while (query.Step()) texts.push_back(query.ColumnText16(0));
  return texts;
}

// Read in binary mode, so the comparison is byte for byte. A file that cannot be opened gives an
// empty string rather than an error.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards
    // it holds the folder's real name. No database exists at path_ until a test makes one.
    std::string pattern = ::testing::TempDir() + "appdb_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = AppDatabasePath(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Raises when path_ is already taken, so a second call within one test needs the file removed
  // first.
  std::unique_ptr<AppDatabase> CreateAndOpen(const std::string& password = "") {
    AppDatabase::CreateSample(path_, password);
    return AppDatabase::Open(path_, password);
  }

  // The two arrays run in parallel: names[i] is the column that takes values[i]. Returns the id of
  // the new row.
  int64_t AddDictionary(AppDatabase& db, const std::u16string& name,
                        const std::u16string& language = u"en") {
    const std::u16string names[] = {u"DictionaryName", u"SourceLanguage"};
    const std::u16string values[] = {name, language};
    return db.AddDictionaryRow(names, values);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(AppDatabaseTest, CreateSampleRefusesAnExistingFile) {
  AppDatabase::CreateSample(path_, "");
  // The temporary database is closed at the end of this statement, before the file's bytes are
  // taken for the comparison below.
  EXPECT_EQ(QueryInt(*AppDatabase::Open(path_, ""),
                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                     "('dictionaries', 'words', 'wordmeaning')"),
            3);
  const std::string before = FileBytes(path_);
  const auto error = Raised([&] { AppDatabase::CreateSample(path_, ""); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::kFileAccess);
  EXPECT_NE(error->description().find(path_), std::string::npos);
  EXPECT_EQ(FileBytes(path_), before);
}

// SQLCipher and plain SQLite export the same symbols; if the plain library
// were the one linked, the key would be ignored and the file written in
// clear text.
TEST_F(AppDatabaseTest, APasswordEncryptsTheFile) {
  // The length is given because the text contains a NUL: 15 visible characters and the NUL make
  // the 16 bytes a plain SQLite file starts with. Built without a length, the string would stop at
  // 15 and never equal the 16 bytes cut from the file.
  const std::string kHeader("SQLite format 3\0", 16);
  const std::string kMarker = "Marker Dictionary Name";
  // The order matters: the encrypted file comes last and is the one the two checks after the loop
  // open.
  for (const std::string password : {"", kPassword}) {
    SCOPED_TRACE("password \"" + password + "\"");
    fs::remove(path_);
    auto db = CreateAndOpen(password);
    AddDictionary(*db, u"Marker Dictionary Name");
    db->Close();
    const std::string bytes = FileBytes(path_);
    const bool plain = password.empty();
    // Both comparisons must agree with `plain`: without a password the header and the marker are
    // readable in the file, with one neither is.
    EXPECT_EQ(bytes.substr(0, 16) == kHeader, plain);
    EXPECT_EQ(bytes.find(kMarker) != std::string::npos, plain);
  }
  EXPECT_TRUE(Raised([&] { AppDatabase::Open(path_, ""); }));
  EXPECT_TRUE(AppDatabase::Open(path_, kPassword)
                  ->FindDictionaryByName(u"marker dictionary name"));
}

TEST_F(AppDatabaseTest, OpenFailsAtOnceWithTheCauseAndNeverThePassword) {
  // One way for Open to fail: `password` is what Open is given, and `message` a fragment its
  // description must contain beside the path.
  struct Case {
    const char* what;
    std::function<void()> make;  // what lies at path_
    std::string password;
    ErrorCode code;
    const char* message;
  };
  // The file is made later, when the loop calls the returned function, by which time the argument
  // may be gone; hence the copy of `password` in the capture.
  const auto sample = [&](const std::string& password) {
    return [&, password] { AppDatabase::CreateSample(path_, password); };
  };
  // Opening the stream creates the file even when `content` is empty, which is what sets the empty
  // file apart from the missing one.
  const auto file = [&](const std::string& content) {
    return [&, content] { std::ofstream(path_) << content; };
  };
  // SQLCipher cannot tell a wrong key from a file that is no database, so both give the same
  // message. The wrong password is the real one with an "x" added, so a search for the real one
  // finds either. SQLite by itself takes an empty file for a new database; Open is expected to
  // refuse it.
  const Case cases[] = {
      {"missing file", [] {}, kPassword, ErrorCode::kFileNotFound, "no such"},
      {"wrong password", sample(kPassword), std::string(kPassword) + "x",
       ErrorCode::kDatabase, "not a database"},
      {"no password for an encrypted file", sample(kPassword), "",
       ErrorCode::kDatabase, "not a database"},
      {"password for a plain file", sample(""), kPassword, ErrorCode::kDatabase,
       "not a database"},
      {"text file", file(std::string(2048, 'x')), kPassword,
       ErrorCode::kDatabase, "not a database"},
      {"text file, no password", file(std::string(2048, 'x')), "",
       ErrorCode::kDatabase, "not a database"},
      {"empty file", file(""), "", ErrorCode::kDatabase, "not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    c.make();
    const auto error = Raised([&] { AppDatabase::Open(path_, c.password); });
    // Stops here when nothing was raised, as the lines below dereference the optional.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_NE(error->description().find(path_), std::string::npos)
        << error->description();
    EXPECT_NE(error->description().find(c.message), std::string::npos)
        << error->description();
    EXPECT_EQ(error->description().find(kPassword), std::string::npos)
        << error->description();
  }
  // The missing file, once more: it must not have been created.
  fs::remove(path_);
  EXPECT_TRUE(Raised([&] { AppDatabase::Open(path_, ""); }));
  EXPECT_FALSE(fs::exists(path_));
}

// Root writes into any folder unless it is immutable, so the test makes it
// so (or, for another user, takes away the write permission).
TEST_F(AppDatabaseTest, AFolderThatCannotTakeTheJournalIsNamedAtOpen) {
  AppDatabase::CreateSample(path_, kPassword);
  const std::string folder = dir_.string();
  // The user is checked first, so chattr runs for root alone. Its error output is dropped because
  // a file system without the attribute is an expected outcome, handled by the skip below.
  const bool immutable =
      geteuid() == 0 &&
      std::system(("chattr +i '" + folder + "' 2>/dev/null").c_str()) == 0;
  if (!immutable && geteuid() == 0) {
    GTEST_SKIP() << "the file system cannot make a folder immutable";
  }
  // Read and execute still let the database be found and opened, but no new file, such as a
  // journal, can be made beside it.
  if (!immutable) fs::permissions(dir_, fs::perms::owner_read |
                                            fs::perms::owner_exec);
  // The error is kept and checked only after the folder is restored: a failed ASSERT returns at
  // once, and TearDown could not delete the contents of a locked folder.
  const auto error = Raised([&] { AppDatabase::Open(path_, kPassword); });
  if (immutable) {
    std::system(("chattr -i '" + folder + "'").c_str());
  } else {
    fs::permissions(dir_, fs::perms::owner_all);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::kDatabase);
  // The message names the resolved folder, which differs from dir_ when the temporary folder is
  // reached through a symbolic link.
  EXPECT_NE(error->description().find("the folder " +
                                      fs::canonical(dir_).string() +
                                      " is not writable"),
            std::string::npos)
      << error->description();
}

TEST_F(AppDatabaseTest, FindTakesTheNameAsDataAndTheFirstOfTwins) {
  auto db = CreateAndOpen(kPassword);
  const int64_t apostrophe = AddDictionary(*db, u"O'Brien's Words");
  const int64_t english = AddDictionary(*db, u"English");
  const int64_t first_twin = AddDictionary(*db, u"Twin");
  const int64_t second_twin = AddDictionary(*db, u"Twin");
  // The last two names would find a row if they were pasted into the SQL: the first makes the
  // condition true for every row, the second ends the text after English and comments out the
  // rest.
  const struct {
    std::u16string name;
    std::optional<int64_t> id;
  } cases[] = {
      {u"O'Brien's Words", apostrophe},
      {u"ENGLISH", english},  // the column's NOCASE comparison
      {u"Twin", first_twin},
      {u"Englis", std::nullopt},
      {u"x' OR '1'='1", std::nullopt},
      {u"English' --", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db->FindDictionaryByName(c.name), c.id) << ToUtf8(c.name);
  }
  // With the first twin gone the same name finds the second, so both rows were really stored and
  // the earlier one was preferred.
  db->DeleteDictionary(first_twin);
  EXPECT_EQ(db->FindDictionaryByName(u"Twin"), second_twin);
}

TEST_F(AppDatabaseTest, DeleteRemovesOnlyThatDictionaryAndItsMeanings) {
  auto db = CreateAndOpen();
  const int64_t old_id = AddDictionary(*db, u"Old", u"en");
  const int64_t other_id = AddDictionary(*db, u"Other", u"fr");
  db->OpenEntryTables();
  // Two words and two meanings for the old dictionary, then one of each for the other. After the
  // deletion one meaning is left, but all three words: a word row is added without a dictionary
  // id, so nothing ties it to the deleted one.
  for (const char16_t* word : {u"one", u"two"}) {
    db->AddWordRow(word, u"en");
    db->AddMeaningRow(u"meaning", word, old_id, u"en");
  }
  db->AddWordRow(u"un", u"fr");
  db->AddMeaningRow(u"sens", u"un", other_id, u"fr");

  db->DeleteDictionary(old_id);

  const auto left = db->ListDictionaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other_id);
  EXPECT_EQ(left[0].name, u"Other");
  EXPECT_EQ(left[0].source_language, u"fr");
  EXPECT_EQ(left[0].meaning_rows, 1);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM wordmeaning"), 1);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM words"), 3);
}

TEST_F(AppDatabaseTest, DictionaryRowWritesThroughTheRealColumns) {
  auto db = CreateAndOpen();
  // The application's own database may carry more columns than the sample.
  Execute(db->handle(),
          "ALTER TABLE dictionaries ADD COLUMN \"odd\"\"name\" TEXT",
          "test setup");
  // Names match columns whatever their case, and a quote inside a name is matched as part of it.
  // The fifth name is the first again in lower case, so one column is given two values.
  const std::u16string names[] = {u"DictionaryName", u"SOURCELANGUAGE",
                                  u"Author", u"ODD\"NAME", u"dictionaryname"};
  const std::u16string values[] = {u"First", u"de", u"A. Writer", u"quoted",
                                   u"Later"};
  const int64_t id = db->AddDictionaryRow(names, values);

  Statement row(db->handle(),
                "SELECT id, dictionaryname, sourcelanguage, author, "
                "\"odd\"\"name\", targetlanguage FROM dictionaries",
                "test query");
  ASSERT_TRUE(row.Step());
  EXPECT_EQ(row.ColumnInt64(0), id);
  EXPECT_EQ(row.ColumnText16(1), u"Later");  // the later value wins
  EXPECT_EQ(row.ColumnText16(2), u"de");
  EXPECT_EQ(row.ColumnText16(3), u"A. Writer");
  EXPECT_EQ(row.ColumnText16(4), u"quoted");
  // A column that was given no value is NULL, not an empty text.
  EXPECT_EQ(sqlite3_column_type(row.get(), 5), SQLITE_NULL);
  EXPECT_FALSE(row.Step());

  EXPECT_GT(AddDictionary(*db, u"Next"), id);
}

TEST_F(AppDatabaseTest, AttributeNamesThatAreNoColumnAreRefusedBeforeAnySql) {
  auto db = CreateAndOpen();
  // Some of these would break out of a quoted column name if they were put into the statement
  // unchecked. `id` is a real column, yet is refused under a different code, in either case.
  const struct {
    std::u16string name;
    ErrorCode code;
  } cases[] = {
      {u"Licence", ErrorCode::kNoSuchColumn},
      {u"", ErrorCode::kNoSuchColumn},
      {u"dictionary name", ErrorCode::kNoSuchColumn},
      {u"author\"", ErrorCode::kNoSuchColumn},
      {u"author\") VALUES('x'); DROP TABLE words; --",
       ErrorCode::kNoSuchColumn},
      {u"id", ErrorCode::kInvalidArgument},
      {u"Id", ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    const std::string name = ToUtf8(c.name);
    SCOPED_TRACE(name);
    // A valid column comes first, so a row written before the second name was checked would show
    // in the count of dictionaries below.
    const std::u16string names[] = {u"DictionaryName", c.name};
    const std::u16string values[] = {u"Refused", u"7"};
    const auto error = Raised([&] { db->AddDictionaryRow(names, values); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_NE(error->description().find("\"" + name + "\""), std::string::npos)
        << error->description();
    EXPECT_NE(error->description().find("dictionaries"), std::string::npos)
        << error->description();
  }
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM dictionaries"), 0);
  EXPECT_EQ(QueryInt(*db,
                     "SELECT count(*) FROM sqlite_master "
                     "WHERE name = 'words'"),
            1);
}

TEST_F(AppDatabaseTest, EntryRowsCarryTheirTextAndFixedValues) {
  auto db = CreateAndOpen(kPassword);
  const int64_t id = AddDictionary(*db, u"Entries");
  db->OpenEntryTables();
  // Beyond ASCII and the basic plane, with a NUL inside: the text's length
  // is passed, not found.
  const std::u16string word = u"na\u00efve \u65e5\U0001F600 a\0b";
  db->AddWordRow(word, u"ja");
  db->AddMeaningRow(u"meaning", word, id, u"ja");

  // AddWordRow is given just the word and its language; it fills in wordfunction 0 and rank 11
  // itself. AddMeaningRow likewise supplies wordfunction 0.
  Statement words(db->handle(),
                  "SELECT word, language, wordfunction, rank FROM words",
                  "test query");
  ASSERT_TRUE(words.Step());
  EXPECT_EQ(words.ColumnText16(0), word);
  EXPECT_EQ(words.ColumnText16(1), u"ja");
  EXPECT_EQ(words.ColumnInt64(2), 0);
  EXPECT_EQ(words.ColumnInt64(3), 11);
  Statement meanings(db->handle(),
                     "SELECT wordmeaning, word, dictionaryid, language, "
                     "wordfunction FROM wordmeaning",
                     "test query");
  ASSERT_TRUE(meanings.Step());
  EXPECT_EQ(meanings.ColumnText16(0), u"meaning");
  EXPECT_EQ(meanings.ColumnText16(1), word);
  EXPECT_EQ(meanings.ColumnInt64(2), id);
  EXPECT_EQ(meanings.ColumnText16(3), u"ja");
  EXPECT_EQ(meanings.ColumnInt64(4), 0);
}

TEST_F(AppDatabaseTest, EntryRowsStoreEachTextAsItsUtf8FromRowToRow) {
  using namespace std::string_literals;
  auto db = CreateAndOpen(kPassword);
  const int64_t id = AddDictionary(*db, u"Entries");
  db->OpenEntryTables();
  db->Begin();
  // Texts that repeat, change and swap places between rows, in and beyond
  // the basic plane, with a NUL inside and empty.
  const std::u16string entries[][3] = {
      {u"", u"", u""},
      {u"caf\u00e9", u"coffee \u20ac", u"fr"},
      {u"caf\u00e9", u"caf\u00e9", u"fr"},
      {u"\U0001F600 grin", u"a\0b"s, u"fr"},
      {u"x", u"\U0001F600 grin", u"\u65e5\u672c"},
      {u"", u"", u""},
      {u"\u00e9t\u00e9", u"summer", u"fr"},
  };
  // The grinning text is the word of the fourth entry and the meaning of the fifth, so text
  // carried over wrongly from the previous row would show up in the comparison.
  for (const auto& [word, meaning, language] : entries) {
    db->AddWordRow(word, language);
    db->AddMeaningRow(meaning, word, id, language);
  }
  db->Commit();

  // Two upper-case digits per byte, as SQL's hex() writes them: é is the bytes C3 A9 in UTF-8, and
  // C3 splits into 12 and 3, giving "C3A9". The bytes are unsigned so that the shift cannot give a
  // negative index.
  const auto hex = [](const std::u16string& text) {
    std::string digits;
    for (const unsigned char c : ToUtf8(text)) {
      digits += "0123456789ABCDEF"[c >> 4];
      digits += "0123456789ABCDEF"[c & 15];
    }
    return digits;
  };
  // Both tables started empty and got one row per entry, so equal rowids pair a word with its
  // meaning. hex() gives an empty text for NULL as well as for an empty text; the typeof column
  // tells them apart.
  Statement rows(db->handle(),
                 "SELECT hex(w.word), hex(w.language), hex(m.wordmeaning), "
                 "hex(m.word), hex(m.language), typeof(w.word) || "
                 "typeof(w.language) || typeof(m.wordmeaning) || "
                 "typeof(m.word) || typeof(m.language) FROM words w "
                 "JOIN wordmeaning m ON m.rowid = w.rowid ORDER BY w.rowid",
                 "test query");
  for (const auto& [word, meaning, language] : entries) {
    SCOPED_TRACE(ToUtf8(word) + " / " + ToUtf8(meaning));
    ASSERT_TRUE(rows.Step());
    EXPECT_EQ(rows.ColumnText(0), hex(word));
    EXPECT_EQ(rows.ColumnText(1), hex(language));
    EXPECT_EQ(rows.ColumnText(2), hex(meaning));
    EXPECT_EQ(rows.ColumnText(3), hex(word));
    EXPECT_EQ(rows.ColumnText(4), hex(language));
    EXPECT_EQ(rows.ColumnText(5), "texttexttexttexttext");
  }
  EXPECT_FALSE(rows.Step());
}

TEST_F(AppDatabaseTest, ARefusedRowLeavesTheTransactionAndTheInsertUsable) {
  auto db = CreateAndOpen();
  // The sample itself accepts a word twice; the index makes the second "a" a constraint failure.
  Execute(db->handle(), "CREATE UNIQUE INDEX words_unique ON words(word)",
          "test setup");
  db->OpenEntryTables();
  db->Begin();
  db->AddWordRow(u"a", u"en");
  const auto error = Raised([&] { db->AddWordRow(u"a", u"en"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::kRowRefused);
  EXPECT_NE(error->description().find("words"), std::string::npos);
  EXPECT_TRUE(db->InTransaction());
  // The insert that just failed must work again for the next row, and the commit must keep "a" and
  // "b".
  db->AddWordRow(u"b", u"en");
  db->Commit();
  EXPECT_EQ(QueryTexts(*db, "SELECT word FROM words ORDER BY word"),
            (std::vector<std::u16string>{u"a", u"b"}));
}

TEST_F(AppDatabaseTest, TransactionsCommitOrRollBack) {
  auto db = CreateAndOpen();
  db->Rollback();  // outside a transaction: nothing to do, nothing raised
  db->Begin();
  EXPECT_TRUE(db->InTransaction());
  AddDictionary(*db, u"Undone");
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
  db->Begin();
  AddDictionary(*db, u"Kept");
  db->Commit();
  db->Begin();
  AddDictionary(*db, u"Open At Close");
  db->Close();

  // Reading through a new connection shows what reached the file: the row rolled back and the one
  // still uncommitted at Close are both missing.
  db = AppDatabase::Open(path_, "");
  EXPECT_EQ(QueryTexts(*db, "SELECT dictionaryname FROM dictionaries"),
            std::vector<std::u16string>{u"Kept"});
}

// The size counts what an open transaction adds, and is the file's once
// committed, for a plain and an encrypted database alike.
TEST_F(AppDatabaseTest, StoredBytesFollowTheRowsWritten) {
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    fs::remove(path_);
    auto db = CreateAndOpen(password);
    const int64_t empty = db->StoredBytes();
    EXPECT_EQ(empty, static_cast<int64_t>(fs::file_size(path_)));
    db->OpenEntryTables();
    db->Begin();
    for (int i = 0; i < 2000; ++i) {
      db->AddWordRow(u"word" + FromUtf8(std::to_string(i)), u"en");
    }
    const int64_t written = db->StoredBytes();
    // The texts alone come to 18,890 bytes: 14,890 for word0 to word1999 and 4,000 for the
    // language. Growth of 16,000 is therefore a modest floor that does not depend on how rows are
    // packed.
    EXPECT_GT(written, empty + 2000 * 8);
    db->Commit();
    EXPECT_EQ(db->StoredBytes(), written);
    // Compared after the commit, since until then added pages may still be in memory and the file
    // shorter than the count.
    EXPECT_EQ(written, static_cast<int64_t>(fs::file_size(path_)));
  }
}

TEST_F(AppDatabaseTest, AClosedDatabaseRaisesInsteadOfCrashing) {
  auto db = CreateAndOpen();
  // Opened before the close, so that AddWordRow is tried on a database that had been ready for
  // entries.
  db->OpenEntryTables();
  db->Close();
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { db->FindDictionaryByName(u"x"); },
           [&] { db->AddWordRow(u"w", u"en"); },
           [&] { db->Begin(); },
       }) {
    const auto error = Raised(action);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::kDatabase);
  }
}

// A storage failure must stop the import, so it must never look like a row
// the database refused.
TEST_F(AppDatabaseTest, StorageFailuresAreDatabaseErrors) {
  // Declared before the database, so it is in place when the file is opened and is destroyed after
  // the connection.
  testing::FailingVfs vfs;
  auto db = CreateAndOpen(kPassword);
  const int64_t id = AddDictionary(*db, u"Storage");
  db->OpenEntryTables();
  for (const int rc : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    SCOPED_TRACE(sqlite3_errstr(rc));
    vfs.FailWrites(rc);
    // Outside a transaction each of these commits by itself and must reach the file, so the
    // failure shows in the same call. The failed deletion leaves the dictionary for the next
    // round.
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { db->AddWordRow(u"w", u"en"); },
             [&] { db->AddMeaningRow(u"m", u"w", id, u"en"); },
             [&] { db->DeleteDictionary(id); },
         }) {
      const auto error = Raised(write);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), ErrorCode::kDatabase) << error->description();
      EXPECT_NE(error->description().find(sqlite3_errstr(rc)),
                std::string::npos)
          << error->description();
    }
    vfs.FailWrites(0);
    // The row is added while writes work and stays in the page cache; failures are switched on
    // afterwards, so it is Commit that meets them.
    db->Begin();
    db->AddWordRow(u"in cache", u"en");
    vfs.FailWrites(rc);
    const auto error = Raised([&] { db->Commit(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::kDatabase);
    // Writes must work again before the rollback, which may have to restore the file. If SQLite
    // has already ended the transaction, Rollback has nothing to do.
    vfs.FailWrites(0);
    db->Rollback();
    db->AddWordRow(u"after", u"en");  // the database itself is still fine
  }
  db->Close();

  vfs.OpenReadOnly(true);
  const auto error = Raised([&] { AppDatabase::Open(path_, kPassword); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::kDatabase);
  EXPECT_NE(error->description().find(path_), std::string::npos);
}

// Waits out the busy timeout (a few seconds).
TEST_F(AppDatabaseTest, ALockHeldPastTheTimeoutFailsAtOpen) {
  AppDatabase::CreateSample(path_, "");
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  // An exclusive lock keeps other connections from even reading, so Open cannot get past its first
  // look at the file.
  Execute(other, "BEGIN EXCLUSIVE", "test setup");
  const auto error = Raised([&] { AppDatabase::Open(path_, ""); });
  // Closing releases the lock and comes before the assertions, so a failed one cannot leave the
  // connection open.
  sqlite3_close_v2(other);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::kDatabase);
  EXPECT_NE(error->description().find("locked"), std::string::npos)
      << error->description();
}

}  // namespace
}  // namespace korvella::appdb
