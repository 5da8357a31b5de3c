// floor: what the database engine alone needs for the installer's writes, to
// hold the installer against. The password comes from KORVELLA_DB_PASSWORD
// (empty or unset: a plain database); it is bound, never put in SQL text.
//
//   floor insert DB ENTRIES [BATCH ORDER [shuffled] [CACHE_MIB]]
//                             the benchmark dictionary's dictionary row and
//                             2 x ENTRIES entry rows, prepared statements,
//                             one transaction, on a connection opened as the
//                             installer opens it. With BATCH: one commit per
//                             BATCH entries, each batch written in ORDER:
//                             `document`; `sorted`, by word, the rows
//                             numbered as written; `sorted-numbered`, by
//                             word, each row numbered by its place in the
//                             document (as the installer writes a batch).
//                             `shuffled`: the entries in the shuffled
//                             dictionary's order. CACHE_MIB: the page cache.
//                             What bounds the import of a shuffled dictionary
//                             whatever the installer does around the engine.
//   floor insert-rows DB FOLDER
//                             the rows a real dictionary's import stores,
//                             as the benchmark dumps them into FOLDER
//                             (dictionary.sql, words.csv, wordmeaning.csv):
//                             the dictionary row, then each entry's word row
//                             and meaning row, prepared statements, one
//                             transaction, on a connection opened as the
//                             installer opens it. What the engine alone
//                             needs to store those rows, read from no text.
//   floor export DB COPY      sqlcipher_export of DB into a new COPY keyed
//                             with the same password (what the sqlcipher
//                             shell does for a plain database, which needs
//                             no key in SQL text)
//   floor check COPY          PRAGMA quick_check and a row count per table
//
// Prints the seconds the timed part took on stdout; rows are made before the
// clock starts. Exit status 0, or 1 with the failure on stderr.
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/sqlite_util.h"
#include "bench/bench_rows.h"
#include "common/error.h"

namespace {

using korvella::Error;
using korvella::ErrorCode;
using korvella::appdb::Execute;
using korvella::appdb::Statement;
namespace bench = korvella::bench;
using Clock = std::chrono::steady_clock;

std::string Password() {
  const char* value = std::getenv("KORVELLA_DB_PASSWORD");
  return value == nullptr ? std::string() : std::string(value);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connection outside AppDatabase, for the copy that AppDatabase::Open
// would refuse before it has tables.
struct Connection {
  explicit Connection(const std::string& path, int flags) {
    const std::string operation = "opening " + path;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) throw korvella::appdb::SqliteError(db, rc, operation);
    const std::string password = Password();
    if (!password.empty()) {
      sqlite3_key(db, password.data(), static_cast<int>(password.size()));
    }
  }
  ~Connection() { sqlite3_close_v2(db); }
  sqlite3* db = nullptr;
};

enum class BatchOrder { kDocument, kSorted, kSortedNumbered };

struct InsertShape {
  int64_t batch = 0;  // 0: all in one transaction
  BatchOrder order = BatchOrder::kDocument;
  bool shuffled = false;
  int64_t cache_mib = 0;  // 0: as the installer opens the database
};

double Insert(const std::string& path, int64_t entries,
              const InsertShape& shape) {
  std::vector<std::string> words(entries);
  std::vector<std::string> meanings(entries);
  const bench::EntryMaker maker(entries);
  const std::vector<int64_t> shuffled =
      shape.shuffled ? bench::ShuffledOrder(entries) : std::vector<int64_t>();
  for (int64_t i = 0; i < entries; ++i) {
    maker.Make(shape.shuffled ? shuffled[i] : i, &words[i], &meanings[i]);
  }
  const std::string language = bench::kSourceLanguage;
  const int64_t batch = shape.batch > 0 ? shape.batch : entries;

  const Clock::time_point start = Clock::now();
  {
    auto database = korvella::appdb::AppDatabase::Open(path, Password());
    if (shape.cache_mib > 0) database->SetPageCacheBytes(shape.cache_mib << 20);
    sqlite3* db = database->handle();
    Execute(db, "BEGIN IMMEDIATE", "beginning");
    std::string columns;
    std::string parameters;
    for (const auto& [name, value] : bench::kDictionaryColumns) {
      if (!columns.empty()) columns += ", ", parameters += ", ";
      columns += name;
      parameters += "?";
    }
    Statement dictionary(
        db,
        "INSERT INTO dictionaries(" + columns + ") VALUES(" + parameters + ")",
        "adding the dictionary row");
    int index = 0;
    for (const auto& [name, value] : bench::kDictionaryColumns) {
      dictionary.BindText(++index, value);
    }
    dictionary.Run();
    const int64_t dictionary_id = sqlite3_last_insert_rowid(db);
    // A NULL rowid lets the database number the row.
    Statement add_word(db,
                       "INSERT INTO words(rowid, word, language, wordfunction, "
                       "rank) VALUES(?3, ?1, ?2, 0, 11)",
                       "adding a word row");
    Statement add_meaning(db,
                          "INSERT INTO wordmeaning(rowid, wordmeaning, word, "
                          "dictionaryid, language, wordfunction) "
                          "VALUES(?5, ?1, ?2, ?3, ?4, 0)",
                          "adding a meaning row");
    add_word.BindText(2, std::string_view(language));
    add_meaning.BindInt64(3, dictionary_id);
    add_meaning.BindText(4, std::string_view(language));
    std::vector<int64_t> order;
    for (int64_t begin = 0; begin < entries; begin += batch) {
      const int64_t end = std::min(entries, begin + batch);
      order.resize(static_cast<size_t>(end - begin));
      std::iota(order.begin(), order.end(), begin);
      if (shape.order != BatchOrder::kDocument) {
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
          return words[a] < words[b];
        });
      }
      // Rows of earlier batches keep rowids 1.. in document order.
      const int64_t first_rowid = begin + 1;
      for (const int64_t i : order) {
        if (shape.order == BatchOrder::kSortedNumbered) {
          add_word.BindInt64(3, first_rowid + (i - begin));
          add_meaning.BindInt64(5, first_rowid + (i - begin));
        }
        add_word.BindText(1, std::string_view(words[i]));
        add_word.Run();
        add_meaning.BindText(1, std::string_view(meanings[i]));
        add_meaning.BindText(2, std::string_view(words[i]));
        add_meaning.Run();
      }
      Execute(db, "COMMIT", "committing");
      if (end < entries) Execute(db, "BEGIN IMMEDIATE", "beginning");
    }
  }
  return SecondsSince(start);
}

std::string ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw Error(ErrorCode::kFileNotFound, "reading " + path);
  }
  std::string text;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

// The records of a CSV file as the sqlite3 shell writes them: fields
// separated by commas, quoted with '"' (doubled within) where they hold a
// comma, a quote or a line break, records ended by CRLF or LF.
std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          field += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    }
    while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
           text[i] != '\r') {
      field += text[i++];
    }
    record.push_back(std::move(field));
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
    records.push_back(std::move(record));
    record.clear();
  }
  return records;
}

// Binds a field as the column's affinity would store it: digits alone as an
// integer, anything else as text.
void BindField(Statement& statement, int index, const std::string& field) {
  const bool digits =
      !field.empty() && field.size() < 19 &&
      std::all_of(field.begin(), field.end(),
                  [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    statement.BindInt64(index, std::atoll(field.c_str()));
  } else {
    statement.BindText(index, std::string_view(field));
  }
}

double InsertRows(const std::string& path, const std::string& folder) {
  const auto words = ReadCsv(folder + "/words.csv");
  const auto meanings = ReadCsv(folder + "/wordmeaning.csv");
  const std::string dictionary_sql = ReadFile(folder + "/dictionary.sql");
  if (words.size() != meanings.size()) {
    throw Error(ErrorCode::kDatabase, "the dump's tables differ in rows");
  }
  const Clock::time_point start = Clock::now();
  {
    auto database = korvella::appdb::AppDatabase::Open(path, Password());
    sqlite3* db = database->handle();
    Execute(db, "BEGIN IMMEDIATE", "beginning");
    Execute(db, dictionary_sql.c_str(), "adding the dictionary row");
    Statement add_word(db,
                       "INSERT INTO words(word, language, wordfunction, rank) "
                       "VALUES(?1, ?2, ?3, ?4)",
                       "adding a word row");
    Statement add_meaning(db,
                          "INSERT INTO wordmeaning(wordmeaning, word, "
                          "dictionaryid, language, wordfunction) "
                          "VALUES(?1, ?2, ?3, ?4, ?5)",
                          "adding a meaning row");
    for (size_t i = 0; i < words.size(); ++i) {
      for (size_t k = 0; k < 4 && k < words[i].size(); ++k) {
        BindField(add_word, static_cast<int>(k) + 1, words[i][k]);
      }
      add_word.Run();
      for (size_t k = 0; k < 5 && k < meanings[i].size(); ++k) {
        BindField(add_meaning, static_cast<int>(k) + 1, meanings[i][k]);
      }
      add_meaning.Run();
    }
    Execute(db, "COMMIT", "committing");
  }
  return SecondsSince(start);
}

std::optional<InsertShape> ParseShape(int argc, char** argv) {
  InsertShape shape;
  if (argc == 4) return shape;
  if (argc < 6 || argc > 8) return std::nullopt;
  shape.batch = std::atoll(argv[4]);
  const std::string_view order = argv[5];
  if (order == "sorted") {
    shape.order = BatchOrder::kSorted;
  } else if (order == "sorted-numbered") {
    shape.order = BatchOrder::kSortedNumbered;
  } else if (order != "document") {
    return std::nullopt;
  }
  for (int k = 6; k < argc; ++k) {
    if (std::string_view(argv[k]) == "shuffled") {
      shape.shuffled = true;
    } else {
      shape.cache_mib = std::atoll(argv[k]);
    }
  }
  if (shape.batch <= 0) return std::nullopt;
  return shape;
}

double Export(const std::string& path, const std::string& copy_path) {
  const Clock::time_point start = Clock::now();
  // ATTACH opens the copy with these flags: CREATE lets it make the file.
  const Connection source(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Statement attach(source.db, "ATTACH DATABASE ?1 AS compact KEY ?2",
                   "attaching " + copy_path);
  const std::string password = Password();
  attach.BindText(1, std::string_view(copy_path));
  attach.BindText(2, std::string_view(password));
  attach.Run();
  // One transaction, as the installer's compaction: not one commit for
  // each table and index the export copies.
  Execute(source.db, "BEGIN", "beginning");
  Execute(source.db, "SELECT sqlcipher_export('compact')", "exporting");
  Execute(source.db, "COMMIT", "committing");
  Execute(source.db, "DETACH DATABASE compact", "detaching");
  return SecondsSince(start);
}

double Check(const std::string& path) {
  const Clock::time_point start = Clock::now();
  const Connection copy(path, SQLITE_OPEN_READONLY);
  Statement check(copy.db, "PRAGMA quick_check", "checking " + path);
  if (!check.Step() || check.ColumnText(0) != "ok") {
    throw Error(ErrorCode::kDatabase, "checking " + path + ": not ok");
  }
  Statement tables(copy.db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                   "rootpage > 0",
                   "listing the tables");
  while (tables.Step()) {
    Statement count(copy.db,
                    "SELECT count(*) FROM \"" + tables.ColumnText(0) + "\"",
                    "counting rows");
    count.Step();
  }
  return SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    double seconds = 0;
    const std::optional<InsertShape> shape =
        command == "insert" ? ParseShape(argc, argv) : std::nullopt;
    if (shape) {
      seconds = Insert(argv[2], std::atoll(argv[3]), *shape);
    } else if (command == "insert-rows" && argc == 4) {
      seconds = InsertRows(argv[2], argv[3]);
    } else if (command == "export" && argc == 4) {
      seconds = Export(argv[2], argv[3]);
    } else if (command == "check" && argc == 3) {
      seconds = Check(argv[2]);
    } else {
      std::cerr << "usage: floor insert DB ENTRIES [BATCH "
                   "document|sorted|sorted-numbered [shuffled] [CACHE_MIB]] | "
                   "insert-rows DB FOLDER | export DB COPY | check COPY\n";
      return 2;
    }
    std::printf("%.6f\n", seconds);
  } catch (const Error& error) {
    std::cerr << "floor: " << error.description() << "\n";
    return 1;
  }
  return 0;
}
