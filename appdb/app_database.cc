#include "appdb/app_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "appdb/sqlite_util.h"
#include "common/error.h"
#include "common/text.h"

namespace korvella::appdb {
namespace {

constexpr char kSampleSchemaSql[] = R"sql(
CREATE TABLE dictionaries(id INTEGER PRIMARY KEY AUTOINCREMENT,
  dictionaryname TEXT COLLATE NOCASE, sourcelanguage TEXT, targetlanguage TEXT,
  author TEXT, version TEXT, description TEXT, copyright TEXT, category TEXT,
  createdate TEXT, website TEXT, email TEXT);
CREATE INDEX dictionaries_name ON dictionaries(dictionaryname);
CREATE TABLE words(word TEXT, language TEXT, wordfunction INTEGER, rank INTEGER);
CREATE INDEX words_word_language ON words(word, language);
CREATE TABLE wordmeaning(wordmeaning TEXT, word TEXT, dictionaryid INTEGER,
  language TEXT, wordfunction INTEGER);
CREATE INDEX wordmeaning_dictionaryid ON wordmeaning(dictionaryid);
CREATE INDEX wordmeaning_word ON wordmeaning(word);
)sql";

constexpr char kDictionariesTable[] = "dictionaries";
constexpr char kAutoNumberColumn[] = "id";

// The SQL that lets a connection's page cache hold about `bytes`.
std::string CacheSizeSql(int64_t bytes) {
  return "PRAGMA cache_size = -" +
         std::to_string(std::max<int64_t>(bytes / 1024, 1));
}

}  // namespace

std::string AppDatabasePath(const std::string& app_folder) {
  return (std::filesystem::path(app_folder) / kDatabaseFileName).string();
}

const std::u16string* DictionaryRowValue(std::span<const std::u16string> names,
                                         std::span<const std::u16string> values,
                                         std::string_view column) {
  const std::u16string* value = nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    if (SameIdentifier(ToUtf8(names[i]), column)) value = &values[i];
  }
  return value;
}

// Writes `text` as UTF-8 at `out`, which has room for three bytes a unit,
// and returns the end of what it wrote; null for text that is not plain
// UTF-16 (a lone surrogate), which SQLite converts as it always did.
char* WriteUtf8(std::u16string_view text, char* out) {
  const char16_t* c = text.data();
  const char16_t* const end = c + text.size();
  while (c < end) {
    // Four units at a time while all are ASCII: most text of most
    // dictionaries.
    uint64_t block;
    while (end - c >= 4 && (std::memcpy(&block, c, sizeof block),
                            (block & 0xFF80FF80FF80FF80u) == 0)) {
      out[0] = static_cast<char>(c[0]);
      out[1] = static_cast<char>(c[1]);
      out[2] = static_cast<char>(c[2]);
      out[3] = static_cast<char>(c[3]);
      out += 4;
      c += 4;
    }
    if (c == end) break;
    const char16_t unit = *c++;
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      out = EncodeUtf8(unit, out);
    } else if (unit <= 0xDBFF && c < end && *c >= 0xDC00 && *c <= 0xDFFF) {
      out = EncodeUtf8(
          0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{*c} - 0xDC00),
          out);
      ++c;
    } else {
      return nullptr;
    }
  }
  return out;
}

// One text of the entry rows in UTF-8, kept while the text stays the same.
// Bound as UTF-16, each value would be converted by SQLite into a fresh
// allocation on every row; a word bound to both rows is converted once here.
class Utf8Text {
 public:
  void Bind(Statement& statement, int index, const std::u16string& text) {
    if (!converted_ || text != source_) Convert(text);
    if (in_utf8_) {
      statement.BindText(index, std::string_view(buffer_.data(), length_));
    } else {
      statement.BindText(index, std::u16string_view(text));
    }
  }

 private:
  void Convert(const std::u16string& text) {
    source_ = text;
    converted_ = true;
    in_utf8_ = false;
    // Longer values stay with SQLite's own conversion, so that its length
    // limit, which it counts in the bytes bound, applies to them as before.
    if (text.size() > AppDatabase::kMaxUnitsAtOnce) return;
    // Never empty: a null pointer would bind NULL instead of empty text.
    if (buffer_.size() <= 3 * text.size()) buffer_.resize(3 * text.size() + 1);
    const char* end = WriteUtf8(text, buffer_.data());
    if (end == nullptr) return;
    length_ = static_cast<size_t>(end - buffer_.data());
    in_utf8_ = true;
  }

  std::u16string source_;
  std::vector<char> buffer_;  // only grows, so a row needs no allocation
  size_t length_ = 0;
  bool converted_ = false;
  bool in_utf8_ = false;
};

// The texts of one statement that adds many rows, in UTF-8 where they can
// be: each stays where it was put until the next Reset.
class Utf8Texts {
 public:
  // Makes room for texts of `units` UTF-16 units in all, forgetting those
  // bound before.
  void Reset(size_t units) {
    if (buffer_.size() < 3 * units + 1) buffer_.resize(3 * units + 1);
    used_ = 0;
  }
  // REQUIRES: the texts since Reset hold at most the units it was given.
  void Bind(Statement& statement, int index, std::u16string_view text) {
    char* start = buffer_.data() + used_;
    const char* end = WriteUtf8(text, start);
    if (end == nullptr) {
      statement.BindText(index, text);
      return;
    }
    used_ += static_cast<size_t>(end - start);
    statement.BindText(index, std::string_view(start, end - start));
  }

 private:
  std::vector<char> buffer_;  // only grows
  size_t used_ = 0;
};

// A statement that adds many rows, prepared for the number of rows last
// asked for.
struct RowsStatement {
  Statement statement{};
  size_t rows = 0;
};

struct AppDatabase::Statements {
  Statement add_word;
  Statement add_meaning;
  // Prepared at their first use: a table without rowids never needs them.
  Statement add_word_at{};
  Statement add_meaning_at{};
  Statement delete_word{};
  Statement delete_meaning{};
  Utf8Text word{};
  Utf8Text meaning{};
  Utf8Text language{};
  RowsStatement add_words{};
  RowsStatement add_meanings{};
  Utf8Texts texts{};
};

AppDatabase::AppDatabase(sqlite3* db) : db_(db) {}

AppDatabase::~AppDatabase() { Close(); }

std::unique_ptr<AppDatabase> AppDatabase::Open(const std::string& path,
                                               const std::string& password) {
  const std::string operation = "opening the database " + path;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    throw Error(ErrorCode::kFileNotFound, operation + ": no such file");
  }
  appdb::Connection connection = OpenConnection(path, password, operation);
  // Owns the handle from here, so every failure below closes it.
  std::unique_ptr<AppDatabase> database(new AppDatabase(connection.get()));
  sqlite3* db = connection.release();

  // The key is only tried when a page is read: read one now so that a wrong
  // password, a foreign file or a lock fails here and not mid-import.
  Statement tables(db, "SELECT count(*) FROM sqlite_master", operation);
  tables.Step();
  if (tables.ColumnInt64(0) == 0) {
    // SQLite takes an empty file for a new, empty database.
    throw Error(ErrorCode::kDatabase,
                operation + ": the file holds no tables; it is not a database");
  }
  tables.Reset();
  // SQLite falls back to reading only when the file cannot be written.
  if (sqlite3_db_readonly(db, "main") == 1) {
    throw Error(ErrorCode::kDatabase,
                operation + ": the file can be read but not written");
  }
  // The journal is made beside the file (the one a link leads to) when the
  // first row is written; SQLite would only say then that it is "unable to
  // open database file".
  const std::filesystem::path folder =
      std::filesystem::canonical(path, ec).parent_path();
  if (!ec && ::access(folder.c_str(), W_OK) != 0) {
    const int error = errno;
    throw Error(ErrorCode::kDatabase,
                operation + ": the folder " + folder.string() +
                    " is not writable, so the database's journal cannot be "
                    "created there (" +
                    std::strerror(error) + ")");
  }
  Execute(db, CacheSizeSql(kPageCacheBytes).c_str(), operation);
  Execute(db, kSyncJournalDeletionSql, operation);
  return database;
}

void AppDatabase::CreateSample(const std::string& path,
                               const std::string& password) {
  const std::string operation = "creating the database " + path;
  // O_EXCL: an existing file is refused even when it appears after a check.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    throw Error(ErrorCode::kFileAccess,
                operation + ": " +
                    (error == EEXIST ? std::string("the file already exists")
                                     : std::strerror(error)));
  }
  ::close(fd);
  ConfigureSqlite();
  sqlite3* db = nullptr;
  try {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(db, rc, operation);
    Key(db, password, operation);
    Execute(db, "BEGIN", operation);
    Execute(db, kSampleSchemaSql, operation);
    Execute(db, "COMMIT", operation);
  } catch (...) {
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // the file is ours: made above
    throw;
  }
  sqlite3_close(db);
}

std::unique_ptr<AppDatabase> AppDatabase::CreateSampleInMemory() {
  const std::string operation = "creating a sample database in memory";
  ConfigureSqlite();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<AppDatabase> database(new AppDatabase(db));
  if (rc != SQLITE_OK) throw SqliteError(db, rc, operation);
  Execute(db, kSampleSchemaSql, operation);
  return database;
}

std::optional<int64_t> AppDatabase::FindDictionaryByName(
    const std::u16string& name) {
  Statement find(Connection(),
                 "SELECT id FROM dictionaries WHERE dictionaryname = ?1 "
                 "ORDER BY rowid LIMIT 1",
                 "finding the dictionary in dictionaries");
  find.BindText(1, name);
  if (!find.Step()) return std::nullopt;
  return find.ColumnInt64(0);
}

void AppDatabase::DeleteDictionary(int64_t id) {
  sqlite3* db = Connection();
  Statement meanings(db, "DELETE FROM wordmeaning WHERE dictionaryid = ?1",
                     "deleting the dictionary's rows from wordmeaning");
  meanings.BindInt64(1, id);
  meanings.Run();
  Statement row(db, "DELETE FROM dictionaries WHERE id = ?1",
                "deleting the dictionary's row from dictionaries");
  row.BindInt64(1, id);
  row.Run();
}

int64_t AppDatabase::AddDictionaryRow(std::span<const std::u16string> names,
                                      std::span<const std::u16string> values) {
  sqlite3* db = Connection();
  const std::string operation =
      std::string("adding a row to ") + kDictionariesTable;
  if (names.size() != values.size()) {
    throw Error(ErrorCode::kInvalidArgument,
                operation + ": " + std::to_string(names.size()) +
                    " attribute names but " + std::to_string(values.size()) +
                    " values");
  }

  // The package names the columns; only the table's real names reach SQL.
  std::vector<std::string> columns;
  Statement table_info(db, "PRAGMA table_info(dictionaries)", operation);
  while (table_info.Step()) columns.push_back(table_info.ColumnText(1));
  if (columns.empty()) {
    throw Error(ErrorCode::kDatabase,
                operation + ": no such table: " + kDictionariesTable);
  }

  std::vector<const std::u16string*> column_values(columns.size(), nullptr);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = ToUtf8(names[i]);
    size_t column = 0;
    while (column < columns.size() && !SameIdentifier(name, columns[column])) {
      ++column;
    }
    if (column == columns.size()) {
      throw Error(ErrorCode::kNoSuchColumn,
                  operation + ": the attribute \"" + name +
                      "\" names no column of the table " + kDictionariesTable);
    }
    if (SameIdentifier(columns[column], kAutoNumberColumn)) {
      throw Error(ErrorCode::kInvalidArgument,
                  operation + ": the attribute \"" + name +
                      "\" names the column " + columns[column] +
                      ", which the database numbers itself");
    }
    // A column named twice keeps its last value, as setting a field twice.
    column_values[column] = &values[i];
  }

  std::string column_list;
  std::string parameter_list;
  int parameters = 0;
  for (size_t column = 0; column < columns.size(); ++column) {
    if (column_values[column] == nullptr) continue;
    if (parameters++ > 0) column_list += ", ", parameter_list += ", ";
    column_list += QuoteIdentifier(columns[column]);
    parameter_list += "?" + std::to_string(parameters);
  }
  const std::string sql =
      parameters == 0 ? std::string("INSERT INTO dictionaries DEFAULT VALUES")
                      : "INSERT INTO dictionaries(" + column_list +
                            ") VALUES(" + parameter_list + ")";
  Statement insert(db, sql, operation, StatementKind::kRowInsert);
  int parameter = 0;
  for (const std::u16string* value : column_values) {
    if (value != nullptr) insert.BindText(++parameter, *value);
  }
  // A conflict clause or a trigger may drop the row without an error, or let
  // it replace another dictionary's row: the new dictionary's entries would
  // then belong to no row (or to the number an earlier insert left), the
  // other dictionary's meanings to none.
  const auto rows = [&] {
    Statement count(db, "SELECT count(*) FROM dictionaries", operation);
    count.Step();
    return count.ColumnInt64(0);
  };
  const int64_t rows_before = rows();
  insert.Run();
  if (sqlite3_changes(db) == 0) {
    throw Error(ErrorCode::kDatabase,
                operation +
                    ": the database dropped the row without an error (a "
                    "conflict clause or a trigger of the table)");
  }
  if (rows() <= rows_before) {
    throw Error(ErrorCode::kDatabase,
                operation +
                    ": the row replaced another dictionary's row (a conflict "
                    "clause of the table)");
  }
  return sqlite3_last_insert_rowid(db);
}

std::vector<DictionarySummary> AppDatabase::ListDictionaries() {
  Statement list(Connection(),
                 "SELECT id, dictionaryname, sourcelanguage, "
                 "(SELECT count(*) FROM wordmeaning "
                 "WHERE dictionaryid = dictionaries.id) "
                 "FROM dictionaries ORDER BY id",
                 "listing the rows of dictionaries");
  std::vector<DictionarySummary> dictionaries;
  while (list.Step()) {
    dictionaries.push_back({list.ColumnInt64(0), list.ColumnText16(1),
                            list.ColumnText16(2), list.ColumnInt64(3)});
  }
  return dictionaries;
}

void AppDatabase::OpenEntryTables() {
  sqlite3* db = Connection();
  if (statements_) return;
  statements_ = std::make_unique<Statements>(Statements{
      .add_word = Statement(db,
                            "INSERT INTO words(word, language, wordfunction, "
                            "rank) VALUES(?1, ?2, 0, 11)",
                            "adding a row to words", StatementKind::kRowInsert),
      .add_meaning =
          Statement(db,
                    "INSERT INTO wordmeaning(wordmeaning, word, dictionaryid, "
                    "language, wordfunction) VALUES(?1, ?2, ?3, ?4, 0)",
                    "adding a row to wordmeaning", StatementKind::kRowInsert),
  });
}

AppDatabase::Statements& AppDatabase::EntryStatements() {
  if (!statements_) {
    throw Error(ErrorCode::kDatabase,
                "adding an entry: the entry tables are not open");
  }
  return *statements_;
}

bool AppDatabase::AddWordRow(const std::u16string& word,
                             const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert = statements.add_word;
  statements.word.Bind(insert, 1, word);
  statements.language.Bind(insert, 2, language);
  insert.Run();
  return sqlite3_changes(db_) > 0;
}

bool AppDatabase::AddMeaningRow(const std::u16string& meaning,
                                const std::u16string& word,
                                int64_t dictionary_id,
                                const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert = statements.add_meaning;
  statements.meaning.Bind(insert, 1, meaning);
  statements.word.Bind(insert, 2, word);
  insert.BindInt64(3, dictionary_id);
  statements.language.Bind(insert, 4, language);
  insert.Run();
  return sqlite3_changes(db_) > 0;
}

namespace {

// `statement`, prepared at its first use.
Statement& PreparedOnce(sqlite3* db, Statement& statement, std::string_view sql,
                        std::string_view operation,
                        StatementKind kind = StatementKind::kOther) {
  if (statement.get() == nullptr) {
    statement = Statement(db, sql, std::string(operation), kind);
  }
  return statement;
}

}  // namespace

bool AppDatabase::AddWordRowAt(int64_t rowid, const std::u16string& word,
                               const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert = PreparedOnce(
      db_, statements.add_word_at,
      "INSERT INTO words(rowid, word, language, wordfunction, rank) "
      "VALUES(?3, ?1, ?2, 0, 11)",
      "adding a row to words", StatementKind::kRowInsert);
  statements.word.Bind(insert, 1, word);
  statements.language.Bind(insert, 2, language);
  insert.BindInt64(3, rowid);
  insert.Run();
  return sqlite3_changes(db_) > 0;
}

bool AppDatabase::AddMeaningRowAt(int64_t rowid, const std::u16string& meaning,
                                  const std::u16string& word,
                                  int64_t dictionary_id,
                                  const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert = PreparedOnce(
      db_, statements.add_meaning_at,
      "INSERT INTO wordmeaning(rowid, wordmeaning, word, dictionaryid, "
      "language, wordfunction) VALUES(?5, ?1, ?2, ?3, ?4, 0)",
      "adding a row to wordmeaning", StatementKind::kRowInsert);
  statements.meaning.Bind(insert, 1, meaning);
  statements.word.Bind(insert, 2, word);
  insert.BindInt64(3, dictionary_id);
  statements.language.Bind(insert, 4, language);
  insert.BindInt64(5, rowid);
  insert.Run();
  return sqlite3_changes(db_) > 0;
}

namespace {

std::string Parameter(int index) { return "?" + std::to_string(index); }

// The statement that adds `rows` word rows at once: ?1 is the language,
// then each row's word.
std::string WordRowsSql(size_t rows) {
  std::string sql =
      "INSERT INTO words(word, language, wordfunction, rank) VALUES";
  for (size_t j = 0; j < rows; ++j) {
    sql += (j > 0 ? ", (" : "(") + Parameter(2 + static_cast<int>(j)) +
           ", ?1, 0, 11)";
  }
  return sql;
}

// The statement that adds `rows` meaning rows at once: ?1 is the language,
// ?2 the dictionary, then each row's meaning and word.
std::string MeaningRowsSql(size_t rows) {
  std::string sql =
      "INSERT INTO wordmeaning(wordmeaning, word, dictionaryid, language, "
      "wordfunction) VALUES";
  for (size_t j = 0; j < rows; ++j) {
    const int first = 3 + 2 * static_cast<int>(j);
    sql += (j > 0 ? ", (" : "(") + Parameter(first) + ", " +
           Parameter(first + 1) + ", ?2, ?1, 0)";
  }
  return sql;
}

// `statement`, prepared for `rows` rows unless it already is.
Statement& PreparedForRows(sqlite3* db, RowsStatement& statement, size_t rows,
                           std::string (*sql)(size_t rows),
                           std::string_view operation) {
  if (statement.rows != rows) {
    statement.rows = 0;
    statement.statement = Statement(db, sql(rows), std::string(operation),
                                    StatementKind::kRowInsert);
    statement.rows = rows;
  }
  return statement.statement;
}

// The rows at once must all be added: a table that drops some without an
// error would leave them uncounted.
void CheckAllAdded(sqlite3* db, size_t rows, const char* table) {
  const auto added = static_cast<size_t>(sqlite3_changes(db));
  if (added != rows) {
    throw Error(ErrorCode::kDatabase,
                std::string("adding rows to ") + table +
                    ": the database added " + std::to_string(added) + " of " +
                    std::to_string(rows) + " rows without an error");
  }
}

}  // namespace

size_t AppDatabase::MaxRowsAtOnce() const {
  // A meaning row takes two parameters, and every row of the statement
  // shares two.
  const int parameters =
      sqlite3_limit(Connection(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  return parameters > 4 ? static_cast<size_t>(parameters - 2) / 2 : 1;
}

bool AppDatabase::RowsAtOnceAreChecked(bool meanings) {
  // The program SQLite makes of the statement halts with a constraint's
  // error wherever it checks one; its plain end halts with 0.
  Statement program(
      Connection(),
      "EXPLAIN " + (meanings ? MeaningRowsSql(2) : WordRowsSql(2)),
      std::string("reading the schema of ") +
          (meanings ? "wordmeaning" : "words"));
  while (program.Step()) {
    const std::string opcode = program.ColumnText(1);
    if ((opcode == "Halt" || opcode == "HaltIfNull") &&
        program.ColumnInt64(2) != 0) {
      return true;
    }
  }
  return false;
}

void AppDatabase::AddWordRows(std::span<const std::u16string_view> words,
                              const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert = PreparedForRows(db_, statements.add_words, words.size(),
                                      WordRowsSql, "adding rows to words");
  size_t units = language.size();
  for (const std::u16string_view word : words) units += word.size();
  Utf8Texts& texts = statements.texts;
  texts.Reset(units);
  texts.Bind(insert, 1, language);
  for (size_t j = 0; j < words.size(); ++j) {
    texts.Bind(insert, 2 + static_cast<int>(j), words[j]);
  }
  insert.Run();
  CheckAllAdded(db_, words.size(), "words");
}

void AppDatabase::AddMeaningRows(std::span<const MeaningRow> rows,
                                 int64_t dictionary_id,
                                 const std::u16string& language) {
  Statements& statements = EntryStatements();
  Statement& insert =
      PreparedForRows(db_, statements.add_meanings, rows.size(), MeaningRowsSql,
                      "adding rows to wordmeaning");
  size_t units = language.size();
  for (const MeaningRow& row : rows) {
    units += row.meaning.size() + row.word.size();
  }
  Utf8Texts& texts = statements.texts;
  texts.Reset(units);
  texts.Bind(insert, 1, language);
  insert.BindInt64(2, dictionary_id);
  for (size_t j = 0; j < rows.size(); ++j) {
    const int first = 3 + 2 * static_cast<int>(j);
    texts.Bind(insert, first, rows[j].meaning);
    texts.Bind(insert, first + 1, rows[j].word);
  }
  insert.Run();
  CheckAllAdded(db_, rows.size(), "wordmeaning");
}

namespace {

void DeleteRow(sqlite3* db, Statement& statement, const char* table,
               int64_t rowid) {
  Statement& remove = PreparedOnce(
      db, statement, std::string("DELETE FROM ") + table + " WHERE rowid = ?1",
      std::string("deleting a row from ") + table);
  remove.BindInt64(1, rowid);
  remove.Run();
}

int64_t NextRowid(sqlite3* db, const char* table) {
  const std::string operation = std::string("numbering the rows of ") + table;
  Statement largest(db, std::string("SELECT max(rowid) FROM ") + table,
                    operation);
  largest.Step();
  int64_t next = largest.ColumnInt64(0);
  // AUTOINCREMENT never hands a number out twice.
  Statement sequence_table(
      db, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'",
      operation);
  sequence_table.Step();
  if (sequence_table.ColumnInt64(0) != 0) {
    Statement sequence(db,
                       "SELECT seq FROM sqlite_sequence WHERE name = ?1 "
                       "COLLATE NOCASE",
                       operation);
    sequence.BindText(1, std::string_view(table));
    if (sequence.Step()) next = std::max(next, sequence.ColumnInt64(0));
  }
  return next == std::numeric_limits<int64_t>::max() ? 0 : next + 1;
}

int64_t CountRowsFrom(sqlite3* db, const char* table, int64_t rowid) {
  Statement count(
      db, std::string("SELECT count(*) FROM ") + table + " WHERE rowid >= ?1",
      std::string("counting the rows of ") + table);
  count.BindInt64(1, rowid);
  count.Step();
  return count.ColumnInt64(0);
}

}  // namespace

void AppDatabase::DeleteWordRow(int64_t rowid) {
  DeleteRow(Connection(), EntryStatements().delete_word, "words", rowid);
}

void AppDatabase::DeleteMeaningRow(int64_t rowid) {
  DeleteRow(Connection(), EntryStatements().delete_meaning, "wordmeaning",
            rowid);
}

int64_t AppDatabase::NextWordRowid() {
  return NextRowid(Connection(), "words");
}

int64_t AppDatabase::NextMeaningRowid() {
  return NextRowid(Connection(), "wordmeaning");
}

int64_t AppDatabase::CountWordRowsFrom(int64_t rowid) {
  return CountRowsFrom(Connection(), "words", rowid);
}

int64_t AppDatabase::CountMeaningRowsFrom(int64_t rowid) {
  return CountRowsFrom(Connection(), "wordmeaning", rowid);
}

void AppDatabase::Begin() {
  Execute(Connection(), "BEGIN IMMEDIATE", "beginning a transaction");
}

void AppDatabase::Commit() {
  Execute(Connection(), "COMMIT", "committing the transaction");
}

void AppDatabase::SetPageCacheBytes(int64_t bytes) {
  Execute(Connection(), CacheSizeSql(bytes).c_str(), "sizing the page cache");
}

int64_t AppDatabase::StoredBytes() {
  const auto read = [this](const char* pragma) {
    Statement statement(Connection(), pragma, "reading the database's size");
    return statement.Step() ? statement.ColumnInt64(0) : 0;
  };
  return read("PRAGMA page_count") * read("PRAGMA page_size");
}

void AppDatabase::Rollback() {
  if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool AppDatabase::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void AppDatabase::Close() {
  if (db_ == nullptr) return;
  statements_.reset();
  Rollback();
  // close_v2 never leaves the handle half-open, even with a statement that
  // someone else prepared through handle() still alive.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* AppDatabase::Connection() const {
  if (db_ == nullptr) {
    throw Error(ErrorCode::kDatabase, "using the database: it is closed");
  }
  return db_;
}

}  // namespace korvella::appdb
