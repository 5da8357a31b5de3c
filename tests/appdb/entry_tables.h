// For the tests of writing entry rows: a sample database changed by the
// application's own schema, its entry rows as stored, and what writing the
// entries one after another in document order stores.
#pragma once

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/entry_rows.h"
#include "common/error.h"

namespace korvella::appdb::testing {

// A word and a meaning per entry, in document order.
using Entries = std::vector<std::pair<std::u16string, std::u16string>>;

// A sample database with `schema` run on it (the application's own indexes,
// triggers and constraints), its entry tables open and a transaction begun.
class EntryTables {
 public:
  EntryTables(const std::filesystem::path& path, const std::string& schema) {
    AppDatabase::CreateSample(path.string(), "");
    db_ = AppDatabase::Open(path.string(), "");
    Execute(schema);
    db_->OpenEntryTables();
    db_->Begin();
  }

  void Execute(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(
        sqlite3_exec(db_->handle(), sql.c_str(), nullptr, nullptr, &message),
        SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  // The entry rows in rowid order, the rowids themselves left out: the rows
  // as numbered, whatever gaps a refused row leaves.
  std::string Rows() {
    std::string rows;
    for (const char* sql :
         {"SELECT quote(word) FROM words ORDER BY rowid",
          "SELECT quote(word) || '=' || quote(wordmeaning) FROM wordmeaning "
          "ORDER BY rowid"}) {
      sqlite3_stmt* statement = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db_->handle(), sql, -1, &statement, nullptr),
                SQLITE_OK);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows +=
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        rows += ' ';
      }
      sqlite3_finalize(statement);
      rows += "| ";
    }
    return rows;
  }

  AppDatabase& db() { return *db_; }

 private:
  std::unique_ptr<AppDatabase> db_;
};

// The rows stored and the counts that say so.
struct Written {
  std::string rows;
  int64_t word_rows = 0, meaning_rows = 0, refused_rows = 0;
  int64_t ignored_rows = 0, replaced_rows = 0;
  bool operator==(const Written&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << w.rows << " stored " << w.word_rows << "/" << w.meaning_rows
             << " refused " << w.refused_rows << " ignored " << w.ignored_rows
             << " replaced " << w.replaced_rows;
}

// The entries written one after another in document order, each row
// numbered by the database: what the import always stored. The counts are
// the tables' own: the rows they hold, and of the rows added (as SQLite
// counts its changes) those no longer there were replaced.
inline Written InDocumentOrder(EntryTables& tables, const Entries& entries) {
  Written written;
  sqlite3* db = tables.db().handle();
  const auto count = [&](const char* table) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(
                  db, (std::string("SELECT count(*) FROM ") + table).c_str(),
                  -1, &statement, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const int64_t rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return rows;
  };
  int64_t added = 0;
  const auto store = [&](auto&& insert) {
    try {
      insert();
      ++(sqlite3_changes(db) > 0 ? added : written.ignored_rows);
    } catch (const Error& error) {
      if (error.code() != ErrorCode::kRowRefused) throw;
      ++written.refused_rows;
    }
  };
  for (const auto& [word, meaning] : entries) {
    store([&] { tables.db().AddWordRow(word, u"xx"); });
    store([&] { tables.db().AddMeaningRow(meaning, word, 1, u"xx"); });
  }
  written.rows = tables.Rows();
  written.word_rows = count("words");
  written.meaning_rows = count("wordmeaning");
  written.replaced_rows = added - written.word_rows - written.meaning_rows;
  return written;
}

// Writes entries 0..count-1 as the import does: batch by batch, each begun
// by `start(begin)` (which hands `writer` the batch from `begin` on and
// returns its end), `after_row()` after each row; stopped with
// KeepThrough(last) when `last` is before the end. `document_order_later`:
// the batches after the first in document order. Returns what was stored.
template <typename Start, typename AfterRow>
Written WriteInBatches(EntryTables& tables, EntryRowWriter& writer,
                       const RowCounts& counts, int32_t count, int32_t last,
                       bool document_order_later, Start start,
                       AfterRow after_row) {
  const auto written = [&] {
    return Written{tables.Rows(),       counts.word_rows,
                   counts.meaning_rows, counts.refused_rows,
                   counts.ignored_rows, counts.replaced_rows};
  };
  for (int32_t begin = 0; begin < count;) {
    const int32_t end = start(begin);
    if (begin == 0 && document_order_later) writer.WriteInDocumentOrder();
    for (int32_t i = begin; i < end; ++i) {
      writer.WriteNext();
      after_row();
      if (i == last && last + 1 < count) {
        writer.KeepThrough(last);
        return written();
      }
    }
    begin = end;
  }
  return written();
}

}  // namespace korvella::appdb::testing
