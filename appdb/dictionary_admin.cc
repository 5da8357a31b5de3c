/*
 * Picks one dictionary by id or name, then removes it, reads it row by row, or, with no choice
 * needed, checks the whole database file. Removal and reading both settle on the dictionary
 * through the same lookup, inside the transaction that then uses it, so the row chosen is the row
 * worked on. The check and the reader do all their queries in one read transaction that is always
 * rolled back. Removal instead commits, closes its connection and only then compacts the file,
 * holding the installers' lock from before the transaction until it returns.
 */
#include "appdb/dictionary_admin.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "appdb/compaction.h"
#include "common/text.h"

namespace korvella::appdb {
namespace {

// How often a wait for an installer looks again, as an installer does.
constexpr auto kInstallerPoll = std::chrono::milliseconds(100);

// The column the database numbers, which no package sets.
constexpr char kAutoNumberColumn[] = "id";

// The columns of wordmeaning that the installer writes.
constexpr std::string_view kMeaningColumns[] = {
    "wordmeaning", "word", "dictionaryid", "language", "wordfunction"};

// The order of these columns is what SummaryOf reads by number, so the two change together. The
// trailing space lets a WHERE clause be appended directly. The count is a subquery, so a
// dictionary without any meanings still gives a row, with 0.
constexpr char kSummaryColumns[] =
    "SELECT id, dictionaryname, sourcelanguage, "
    "(SELECT count(*) FROM wordmeaning WHERE dictionaryid = dictionaries.id) "
    "FROM dictionaries ";

DictionarySummary SummaryOf(const Statement& row) {
  return {row.ColumnInt64(0), row.ColumnText16(1), row.ColumnText16(2),
          row.ColumnInt64(3)};
}

std::string Described(const DictionarySummary& dictionary) {
  return "id " + std::to_string(dictionary.id) + " \"" +
         ToUtf8(dictionary.name) + "\" (source language \"" +
         ToUtf8(dictionary.source_language) + "\", " +
         std::to_string(dictionary.meaning_rows) + " meaning rows)";
}

// A read transaction, ended (never committing anything) when it goes.
class ReadTransaction {
 public:
  // DEFERRED takes no lock yet: the snapshot begins with the first statement that reads, and later
  // statements in the transaction see that same state even if another connection commits
  // meanwhile.
  explicit ReadTransaction(AppDatabase& db) : db_(db) {
    Execute(db.handle(), "BEGIN DEFERRED", "beginning a read transaction");
  }
  ~ReadTransaction() { db_.Rollback(); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  AppDatabase& db_;
};

// The type is asked for before the text is read, because SQLite leaves a column's reported type
// undefined once reading has converted it. A NULL returns early with nothing filled in, so it
// stays distinct from an empty text. A number or blob is marked kOther and still carries its value
// read as text.
StoredText StoredTextOf(const Statement& row, int column) {
  StoredText text;
  switch (sqlite3_column_type(row.get(), column)) {
    case SQLITE_NULL:
      return text;
    case SQLITE_TEXT:
      text.kind = StoredText::Kind::kText;
      break;
    default:
      text.kind = StoredText::Kind::kOther;
      break;
  }
  text.utf8 = row.ColumnText(column);
  return text;
}

struct TableColumn {
  std::string name;
  bool has_default = false;
};

// `table` is one of the installer's own table names, never outside text.
std::vector<TableColumn> ColumnsOf(sqlite3* db, const std::string& table) {
  Statement info(db, "PRAGMA table_info(" + table + ")",
                 "reading the columns of " + table);
  std::vector<TableColumn> columns;
  while (info.Step()) {
    // In table_info's result, column 1 is the name and column 4 the default's SQL text, which is
    // NULL when the column declares no default.
    columns.push_back({info.ColumnText(1),
                       sqlite3_column_type(info.get(), 4) != SQLITE_NULL});
  }
  return columns;
}

// Whether the statement that just failed on `db` failed for something other
// than the file: a lock held too long, or memory. The statements of a check
// are fixed and their tables known to be there, so anything else means the
// file cannot be read whole (this SQLCipher reports a page that fails its
// authentication as a plain SQL error, a later one as corrupt).
bool FailedForOtherReasons(sqlite3* db, const Error& error) {
  // sqlite3_errcode tells of the latest call on the connection, so this must run before anything
  // else uses `db`. The mask reduces an extended result code to its primary one.
  return IsBusy(error) || (sqlite3_errcode(db) & 0xFF) == SQLITE_NOMEM;
}

}  // namespace

DictionarySummary ChooseDictionary(AppDatabase& db,
                                   const DictionaryChoice& choice) {
  const std::string operation = "choosing the dictionary";
  // Both conditions use ?1, so one statement serves either choice, and an id wins when both are
  // given. The order by rowid keeps the list in an ambiguity message stable.
  Statement find(
      db.handle(),
      std::string(kSummaryColumns) +
          (choice.id ? "WHERE id = ?1" : "WHERE dictionaryname = ?1") +
          " ORDER BY rowid",
      operation);
  std::string wanted;
  if (choice.id) {
    find.BindInt64(1, *choice.id);
    wanted = "no dictionary has the id " + std::to_string(*choice.id);
  } else {
    find.BindText(1, choice.name.value_or(u""));
    wanted =
        "no dictionary is named \"" + ToUtf8(choice.name.value_or(u"")) + "\"";
  }
  std::vector<DictionarySummary> matches;
  while (find.Step()) matches.push_back(SummaryOf(find));
  // Both failures are raised before the caller has changed anything: no match, and a name shared
  // by several dictionaries, which is never settled by taking the first.
  if (matches.empty()) throw Error(ErrorCode::kInvalidArgument, wanted);
  if (matches.size() > 1) {
    std::string listed;
    for (const DictionarySummary& match : matches) {
      listed += (listed.empty() ? "" : "; ") + Described(match);
    }
    throw Error(ErrorCode::kInvalidArgument,
                "the name \"" + ToUtf8(*choice.name) + "\" matches " +
                    std::to_string(matches.size()) +
                    " dictionaries, compared as the database compares "
                    "names: " +
                    listed + "; choose one by its id");
  }
  return matches.front();
}

// The error code is kDatabase for other SQLite failures too, so the lock is recognised by the
// message at the end of the description, such as "database is locked". Text added after SQLite's
// message would break this test.
bool IsBusy(const Error& error) {
  const std::string& description = error.description();
  return error.code() == ErrorCode::kDatabase &&
         (description.ends_with(sqlite3_errstr(SQLITE_BUSY)) ||
          description.ends_with(sqlite3_errstr(SQLITE_LOCKED)));
}

// Returns only once the lock is held; there is no time limit. `waiting` is called at most once,
// and only if the first try fails, so a caller can report the wait without repeating itself.
std::unique_ptr<InstallerLock> WaitForInstallers(
    const std::string& path, const std::function<void()>& waiting) {
  auto lock = std::make_unique<InstallerLock>(path);
  if (lock->TryTake()) return lock;
  if (waiting) waiting();
  do {
    std::this_thread::sleep_for(kInstallerPoll);
  } while (!lock->TryTake());
  return lock;
}

Removal RemoveDictionary(const std::string& path, const std::string& password,
                         const DictionaryChoice& choice,
                         const std::function<void()>& waiting) {
  Removal removal;
  const std::unique_ptr<AppDatabase> db = AppDatabase::Open(path, password);
  // Held through compaction, as an installer holds it.
  const std::unique_ptr<InstallerLock> lock = WaitForInstallers(path, waiting);
  // The transaction opens before the lookup so that no other connection's change can come between
  // finding the dictionary and deleting it.
  db->Begin();
  removal.removed = ChooseDictionary(*db, choice);
  db->DeleteDictionary(removal.removed.id);
  db->Commit();
  // CompactDatabase opens a connection of its own and expects the database closed, so this one
  // must go first.
  db->Close();
  try {
    CompactDatabase(path, password);
  } catch (const Error& error) {
    // The deletion is already committed here, so a failed compaction is handed back beside the
    // result instead of being thrown, which would look as if the dictionary were still there.
    removal.compaction_failure = error;
  }
  return removal;
}

DatabaseCheck CheckDatabase(AppDatabase& db) {
  DatabaseCheck check;
  sqlite3* handle = db.handle();
  ReadTransaction transaction(db);
  // Damage is a finding; a lock held too long is no verdict on the file.
  const auto recorded = [&](auto&& step) {
    // Each step is caught separately, so damage met in one still lets the later ones run, and
    // problems noted before the failure are kept.
    try {
      step();
    } catch (const Error& error) {
      if (FailedForOtherReasons(handle, error)) throw;
      check.problems.push_back("the file cannot be read whole: " +
                               error.description());
    }
  };
  recorded([&] {
    Statement integrity(handle, "PRAGMA integrity_check",
                        "running SQLite's integrity check");
    while (integrity.Step()) {
      // One result may hold several findings, a line each.
      const std::string result = integrity.ColumnText(0);
      if (result == "ok") continue;
      // Splits at line breaks and skips empty lines. For "a\nb" (size 3), the first pass takes 0
      // to 1, the second 2 to 3, and start becomes 4, which ends the loop.
      size_t start = 0;
      while (start <= result.size()) {
        size_t end = result.find('\n', start);
        if (end == std::string::npos) end = result.size();
        if (end > start) {
          check.problems.push_back(result.substr(start, end - start));
        }
        start = end + 1;
      }
    }
  });
  // `rows` stays unset when the table is missing or cannot be read, which keeps that apart from a
  // table with 0 rows. The name is compared without case, as SQLite itself treats table names.
  const auto count = [&](const char* table, std::optional<int64_t>& rows) {
    recorded([&] {
      Statement exists(handle,
                       "SELECT count(*) FROM sqlite_master WHERE type = "
                       "'table' AND name = ?1 COLLATE NOCASE",
                       std::string("looking for the table ") + table);
      exists.BindText(1, std::string_view(table));
      exists.Step();
      if (exists.ColumnInt64(0) == 0) {
        check.problems.push_back(std::string("the table ") + table +
                                 " is missing");
        return;
      }
      Statement counted(handle, std::string("SELECT count(*) FROM ") + table,
                        std::string("counting the rows of ") + table);
      counted.Step();
      rows = counted.ColumnInt64(0);
    });
  };
  count("dictionaries", check.dictionary_rows);
  count("words", check.word_rows);
  count("wordmeaning", check.meaning_rows);
  // This tests whether the counts were obtained, not whether they are above zero: empty tables
  // still go on. The words table is not needed by the queries below.
  if (!check.dictionary_rows || !check.meaning_rows) return check;
  recorded([&] { check.dictionaries = db.ListDictionaries(); });
  recorded([&] {
    // A NULL dictionaryid equals no id, so its rows count as orphans too, gathered in one group.
    Statement orphans(handle,
                      "SELECT dictionaryid, count(*) FROM wordmeaning WHERE "
                      "NOT EXISTS (SELECT 1 FROM dictionaries WHERE id = "
                      "wordmeaning.dictionaryid) GROUP BY dictionaryid "
                      "ORDER BY dictionaryid",
                      "finding meaning rows without a dictionary");
    std::vector<OrphanedMeanings> groups;
    while (orphans.Step()) {
      OrphanedMeanings group;
      if (sqlite3_column_type(orphans.get(), 0) != SQLITE_NULL) {
        group.dictionary_id = orphans.ColumnInt64(0);
      }
      group.rows = orphans.ColumnInt64(1);
      groups.push_back(group);
    }
    // Stored only after the last row, so a read that fails midway leaves no partial list that
    // could pass for a complete one.
    check.orphans = std::move(groups);
  });
  return check;
}

DictionaryReader::DictionaryReader(AppDatabase& db,
                                   const DictionaryChoice& choice)
    : db_(db) {
  sqlite3* handle = db.handle();
  Execute(handle, "BEGIN DEFERRED", "beginning a read transaction");
  // A destructor does not run for an object whose constructor threw, so the transaction has to be
  // rolled back here.
  try {
    summary_ = ChooseDictionary(db, choice);

    std::string select;
    for (const TableColumn& column : ColumnsOf(handle, "dictionaries")) {
      if (SameIdentifier(column.name, kAutoNumberColumn)) continue;
      // Filled in step with `select`, so entry i here is result column i of the query below. The
      // skipped id enters neither.
      columns_.push_back({column.name, {}, column.has_default});
      select += (select.empty() ? "" : ", ") + QuoteIdentifier(column.name);
    }
    if (!columns_.empty()) {
      Statement row(handle,
                    "SELECT " + select + " FROM dictionaries WHERE id = ?1",
                    "reading the dictionary's row");
      row.BindInt64(1, summary_.id);
      row.Step();
      for (size_t i = 0; i < columns_.size(); ++i) {
        columns_[i].value = StoredTextOf(row, static_cast<int>(i));
      }
    }

    std::string others;
    for (const TableColumn& column : ColumnsOf(handle, "wordmeaning")) {
      bool known = false;
      for (const std::string_view name : kMeaningColumns) {
        known = known || SameIdentifier(column.name, name);
      }
      if (known) continue;
      other_meaning_columns_.push_back(column.name);
      // Extra columns become one yes-or-no test: with `note` and `tag`, quoting aside, it reads
      // note IS NOT NULL OR tag IS NOT NULL. Without extras the query uses a constant 0.
      others += (others.empty() ? "" : " OR ") + QuoteIdentifier(column.name) +
                " IS NOT NULL";
    }
    // NextMeaning reads these columns by position. The typeof test makes only a stored integer 0
    // count: a text '0' or a NULL gives 0, meaning false.
    meanings_ = Statement(
        handle,
        "SELECT rowid, wordmeaning, word, language, "
        "typeof(wordfunction) = 'integer' AND wordfunction = 0, " +
            (others.empty() ? std::string("0") : "(" + others + ")") +
            " FROM wordmeaning WHERE dictionaryid = ?1 ORDER BY rowid",
        "reading the dictionary's rows of wordmeaning");
    meanings_.BindInt64(1, summary_.id);
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

DictionaryReader::~DictionaryReader() {
  // Members are destroyed only after this body, so the statement is dropped by hand to end its
  // read before the rollback.
  meanings_ = Statement();
  db_.Rollback();
}

// Rows come in rowid order, one per call, within the constructor's transaction. At the end
// `meaning` is left untouched.
bool DictionaryReader::NextMeaning(StoredMeaning& meaning) {
  if (!meanings_.Step()) return false;
  meaning.rowid = meanings_.ColumnInt64(0);
  meaning.meaning = StoredTextOf(meanings_, 1);
  meaning.word = StoredTextOf(meanings_, 2);
  meaning.language = StoredTextOf(meanings_, 3);
  meaning.wordfunction_zero = meanings_.ColumnInt64(4) != 0;
  meaning.other_columns_set = meanings_.ColumnInt64(5) != 0;
  return true;
}

}  // namespace korvella::appdb
