// The application database: an SQLCipher file, korvella.accdb, in the
// installer's folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace korvella::appdb {

inline constexpr char kDatabaseFileName[] = "korvella.accdb";

// The page cache a connection opens with. An import whose words come in the
// indexes' own order only appends, at each index's right edge, where a few
// pages stay hot; the cache beyond that holds what a commit writes, and its
// memory competes with the package's text (twice the package for an ANSI
// one) for the peak the installer is held to. An import in another order
// grows it within that peak (SetPageCacheBytes).
inline constexpr int64_t kPageCacheBytes = int64_t{32} << 20;

// The database's path in `app_folder`.
std::string AppDatabasePath(const std::string& app_folder);

// The value that AddDictionaryRow(names, values) gives the column
// `column`: that of the last of `names` naming it (without regard to ASCII
// case, as the database matches them), or null when none does.
// REQUIRES: names.size() == values.size().
const std::u16string* DictionaryRowValue(std::span<const std::u16string> names,
                                         std::span<const std::u16string> values,
                                         std::string_view column);

// One installed dictionary as ListDictionaries reports it.
struct DictionarySummary {
  int64_t id = 0;
  std::u16string name;             // empty when the column is NULL
  std::u16string source_language;  // empty when the column is NULL
  int64_t meaning_rows = 0;        // wordmeaning rows carrying this id
};

// One open connection, held for the whole import. Every operation raises
// Error: kRowRefused when the database refuses the row (a constraint; the
// database is fine and the next statement may go on), kNoSuchColumn for an
// attribute that names no column, kOutOfMemory when memory runs out (in
// SQLite too), kDatabase for anything else (storage, lock, corrupt or
// vanished file, read-only). Descriptions name the operation
// and SQLite's message, never the password.
// Used by one thread at a time: it may be handed to another thread (a commit
// or the close on a thread of its own) while its owner leaves it alone, the
// hand-over and the hand-back going through a join or a lock. The object
// must outlive nothing it hands out.
class AppDatabase {
 public:
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // Opens the existing database at `path` read-write and shared, keyed with
  // `password` (an empty password: not encrypted), and verifies the key with
  // a first read (OpenConnection). Never creates a missing file. Waits a few
  // seconds for a lock held by another process.
  // Raises Error: kFileNotFound; kDatabase (wrong password, not a database,
  // a file with no tables such as an empty one, locked, unreadable, or one
  // that can only be read).
  static std::unique_ptr<AppDatabase> Open(const std::string& path,
                                           const std::string& password);

  // Creates a new database at `path` with the sample schema, keyed with
  // `password` (none when empty). Raises Error(kFileAccess) when the file
  // already exists or cannot be made, kDatabase when SQLite fails; on
  // failure leaves no file behind (an existing one untouched).
  static void CreateSample(const std::string& path,
                           const std::string& password);

  // A new database with the sample schema, held in memory only and gone
  // when the object is: lets a producer try a package's dictionary row
  // against the sample schema exactly as the installer adds it.
  // Raises Error(kDatabase) when SQLite fails.
  static std::unique_ptr<AppDatabase> CreateSampleInMemory();

  // The id of the first dictionary, in row order, whose name matches `name`
  // (the database's case-insensitive comparison), or none.
  std::optional<int64_t> FindDictionaryByName(const std::u16string& name);

  // Deletes the dictionary's meaning rows, then its dictionary row. Word rows
  // belong to no dictionary and stay.
  void DeleteDictionary(int64_t id);

  // Adds a dictionary row: column names[i] (matched case-insensitively against
  // the table's columns) gets values[i]. Returns the new row's id.
  // Raises kNoSuchColumn for a name that matches no column (the description
  // names the attribute and the table) and kInvalidArgument for "id", which
  // the database assigns. Only the table's real column names, quoted, reach
  // the SQL text. A column named twice keeps the later value. Raises
  // kDatabase, the row left to the caller's rollback, when the table's
  // conflict clause or trigger dropped it or let it replace another row.
  // REQUIRES: names.size() == values.size().
  int64_t AddDictionaryRow(std::span<const std::u16string> names,
                           std::span<const std::u16string> values);

  // Every dictionary row in id order, with its number of meaning rows.
  std::vector<DictionarySummary> ListDictionaries();

  // Prepares the word and meaning inserts, kept until Close.
  void OpenEntryTables();
  // Return whether the row was added: false when the database dropped it
  // without an error (a conflict clause's IGNORE, a trigger's
  // RAISE(IGNORE)). A row added may have replaced others (a conflict
  // clause's REPLACE), which nothing here counts.
  // REQUIRES: OpenEntryTables() was called.
  bool AddWordRow(const std::u16string& word, const std::u16string& language);
  bool AddMeaningRow(const std::u16string& meaning, const std::u16string& word,
                     int64_t dictionary_id, const std::u16string& language);

  // Bulk writing in an order of the caller's choice (see entry_order.h): as
  // AddWordRow and AddMeaningRow, the row numbered `rowid` instead of the
  // next free number. Raise kRowRefused also for a rowid already taken.
  // REQUIRES: OpenEntryTables() was called; the table has rowids.
  bool AddWordRowAt(int64_t rowid, const std::u16string& word,
                    const std::u16string& language);
  bool AddMeaningRowAt(int64_t rowid, const std::u16string& meaning,
                       const std::u16string& word, int64_t dictionary_id,
                       const std::u16string& language);
  // Many entry rows with one statement, which costs far less per row than a
  // statement a row, each row numbered by the database (as AddWordRow and
  // AddMeaningRow number it).
  struct MeaningRow {
    std::u16string_view meaning;
    std::u16string_view word;
  };
  // The most rows one AddWordRows or AddMeaningRows takes.
  size_t MaxRowsAtOnce() const;
  // The longest text a row of theirs may hold, in UTF-16 units.
  static constexpr size_t kMaxUnitsAtOnce = size_t{1} << 20;
  // Whether AddMeaningRows (`meanings`) or AddWordRows checks a constraint
  // of the table's on each row (NOT NULL, CHECK, UNIQUE, PRIMARY KEY): such
  // a statement keeps a journal of every page it changes, to take all its
  // rows back when one is refused, which costs more than a statement a row
  // saves wherever the rows land all over an index. Raises Error(kDatabase)
  // when the statement does not prepare.
  bool RowsAtOnceAreChecked(bool meanings);
  // Add a row per element, in order, as AddWordRow and AddMeaningRow would
  // one after another, but all or none: when the database refuses one of
  // them (kRowRefused, as that row alone would raise) it adds none, and the
  // database is as before the call. Any other failure raises as theirs do.
  // REQUIRES: OpenEntryTables() was called; 0 < size <= MaxRowsAtOnce(); no
  // text longer than kMaxUnitsAtOnce; the table neither drops nor replaces a
  // row, nor keeps some rows of a statement it fails, and no trigger fires
  // on the entry tables (InspectRowsAtOnce, entry_order.h).
  void AddWordRows(std::span<const std::u16string_view> words,
                   const std::u16string& language);
  void AddMeaningRows(std::span<const MeaningRow> rows, int64_t dictionary_id,
                      const std::u16string& language);
  // Deletes the row that AddWordRowAt or AddMeaningRowAt numbered `rowid`.
  void DeleteWordRow(int64_t rowid);
  void DeleteMeaningRow(int64_t rowid);
  // The number AddWordRow or AddMeaningRow would give the next row: one past
  // the largest rowid in use or ever handed out (AUTOINCREMENT), or 0 when
  // the database would have to choose one at random.
  int64_t NextWordRowid();
  int64_t NextMeaningRowid();
  // How many rows are numbered `rowid` or more: from the first number an
  // import's rows took on, how many of them the table still holds.
  int64_t CountWordRowsFrom(int64_t rowid);
  int64_t CountMeaningRowsFrom(int64_t rowid);

  // Transactions: nothing commits per row; rows written outside Begin/Commit
  // commit one statement at a time.
  void Begin();
  void Commit();
  void Rollback();  // never raises; a no-op outside a transaction
  bool InTransaction() const;

  // Lets the connection's page cache grow to about `bytes` (it is
  // kPageCacheBytes from Open). Nothing on disk changes.
  void SetPageCacheBytes(int64_t bytes);

  // The size of the database's pages in use, free ones included, as the
  // connection sees them (its open transaction's too).
  int64_t StoredBytes();

  // Closes the connection; further operations raise Error(kDatabase). A
  // transaction still open is rolled back. Never raises.
  void Close();

  sqlite3* handle() const { return db_; }

 private:
  explicit AppDatabase(sqlite3* db);
  struct Statements;
  // The open handle; raises Error(kDatabase) after Close.
  sqlite3* Connection() const;
  // Raises Error(kDatabase) before OpenEntryTables.
  Statements& EntryStatements();
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace korvella::appdb
