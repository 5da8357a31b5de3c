#include "shell/entry_batches.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appdb/entry_order.h"
#include "common/error.h"
#include "common/text.h"
#include "tests/support/program.h"

namespace korvella::shell {
namespace {

namespace fs = std::filesystem;
using appdb::RowOrder;

// Words out of order, repeated, differing in case or trailing spaces only,
// entries without a word or a meaning (they keep the previous entry's), and
// one meaning under two words: every way a batch's order could differ from
// the document's.
const char* const kEntries[] = {
    R"(<E Word="pear" M="poire"/>)",   R"(<E Word="apple" M="pomme"/>)",
    R"(<E Word="Apple" M="Pomme"/>)",  R"(<E M="fruit"/>)",
    R"(<E Word="fig"/>)",              R"(<E Word="apple" M="pomme 2"/>)",
    R"(<E Word="zest" M="zeste"/>)",   R"(<E Word="apple " M="espace"/>)",
    R"(<E/>)",                         R"(<E Word="kiwi" M="poire"/>)",
    R"(<E Word="banana" M="banane"/>)", R"(<E Word="" M="vide"/>)",
    R"(<E Word="fig" M="figue"/>)",    R"(<E Word="cherry" M="cerise"/>)",
    R"(<E Word="APPLE"/>)",            R"(<E Word="date" M="datte"/>)",
    R"(<E M="sans mot"/>)",            R"(<E Word="lime" M="citron vert"/>)",
    R"(<E Word="apple" M="pomme 3"/>)", R"(<E Word="grape" M="raisin"/>)",
    R"(<E Word="elder" M="sureau"/>)", R"(<E Word="banana" M="banane 2"/>)",
};
constexpr int32_t kCount = std::size(kEntries);

std::u16string DocumentText() {
  std::string xml = "<?xml version=\"1.0\"?><D DictionaryName=\"T\">";
  for (const char* entry : kEntries) xml += entry;
  return FromUtf8(xml + "</D>");
}

// A sample database with `schema` run on it: the application's own indexes,
// triggers and constraints.
class Database {
 public:
  Database(const fs::path& path, const std::string& schema) {
    appdb::AppDatabase::CreateSample(path.string(), "");
    db_ = appdb::AppDatabase::Open(path.string(), "");
    Execute(schema);
    db_->OpenEntryTables();
    db_->Begin();
  }

  void Execute(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_->handle(), sql.c_str(), nullptr, nullptr,
                           &message),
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
        rows += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        rows += ' ';
      }
      sqlite3_finalize(statement);
      rows += "| ";
    }
    return rows;
  }

  appdb::AppDatabase& db() { return *db_; }

 private:
  std::unique_ptr<appdb::AppDatabase> db_;
};

struct Written {
  std::string rows;
  int64_t word_rows = 0, meaning_rows = 0, refused_rows = 0;
};

bool operator==(const Written& a, const Written& b) {
  return a.rows == b.rows && a.word_rows == b.word_rows &&
         a.meaning_rows == b.meaning_rows && a.refused_rows == b.refused_rows;
}

std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << w.rows << " stored " << w.word_rows << "/" << w.meaning_rows
             << " refused " << w.refused_rows;
}

class EntryBatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::ScratchFolder("korvella_batches_");
    document_.Load(DocumentText());
    ASSERT_EQ(document_.EntryCount(), kCount);
  }

  fs::path NewPath() {
    return folder_ / ("db" + std::to_string(++databases_) + ".accdb");
  }

  // Entries 0..last written one after another in document order, each row
  // numbered by the database: what the import always stored.
  Written InDocumentOrder(const std::string& schema, int32_t last) {
    Database database(NewPath(), schema);
    Written written;
    const auto store = [&](auto&& insert, int64_t& stored) {
      try {
        insert();
        ++stored;
      } catch (const Error& error) {
        if (error.code() != ErrorCode::kRowRefused) throw;
        ++written.refused_rows;
      }
    };
    package::Entry entry;
    for (int32_t i = 0; i <= last; ++i) {
      document_.ReadEntry(i, entry);
      store([&] { database.db().AddWordRow(entry.word, u"xx"); },
            written.word_rows);
      store(
          [&] {
            database.db().AddMeaningRow(entry.meaning, entry.word, 1, u"xx");
          },
          written.meaning_rows);
    }
    written.rows = database.Rows();
    return written;
  }

  // The same through the writer in batches of `batch`, stopped with
  // KeepThrough(last) when `last` is before the end. `reordered`: whether
  // any batch was said to be written out of document order.
  // `document_order_later`: the batches after the first in document order.
  Written InBatches(const std::string& schema, int32_t batch, int32_t last,
                    appdb::EntryOrder* order = nullptr,
                    bool* reordered = nullptr,
                    bool document_order_later = false) {
    Database database(NewPath(), schema);
    if (order) *order = appdb::InspectEntryOrder(database.db());
    Written written;
    std::string first_refusal;
    EntryBatchWriter writer(
        database.db(), document_, u"xx", 1,
        {written.word_rows, written.meaning_rows, written.refused_rows,
         first_refusal},
        batch);
    for (int32_t begin = 0; begin < kCount;) {
      const int32_t end = writer.Collect(begin);
      if (reordered) *reordered = *reordered || writer.Reordered();
      if (begin == 0 && document_order_later) writer.WriteInDocumentOrder();
      for (int32_t i = begin; i < end; ++i) {
        writer.WriteNext();
        if (i == last && last + 1 < kCount) {
          writer.KeepThrough(last);
          written.rows = database.Rows();
          return written;
        }
      }
      begin = end;
    }
    written.rows = database.Rows();
    return written;
  }

  fs::path folder_;
  int databases_ = 0;
  package::DictionaryDocument document_;
};

struct SchemaCase {
  const char* schema;
  RowOrder words;
  RowOrder meanings;
};

// Each schema's rows, stored and refused, are those of document order: of
// two entries a unique index finds equal, the later one is refused, whatever
// order the writer chose; and the writer still chooses an index's order
// wherever that cannot change the outcome.
TEST_F(EntryBatchWriterTest, EverySchemaStoresWhatDocumentOrderStores) {
  const SchemaCase cases[] = {
      {"", RowOrder::kWordBinary, RowOrder::kWordBinary},
      {"CREATE UNIQUE INDEX u ON words(word)", RowOrder::kWordBinary,
       RowOrder::kWordBinary},
      {"CREATE UNIQUE INDEX u ON wordmeaning(word, wordmeaning)",
       RowOrder::kWordBinary, RowOrder::kWordBinary},
      // The newest index leads.
      {"CREATE UNIQUE INDEX u ON words(word COLLATE NOCASE)",
       RowOrder::kWordNoCase, RowOrder::kWordBinary},
      // Equal under NOCASE, unequal in binary order: the binary index's
      // order would put "APPLE" before "apple".
      {"DROP INDEX words_word_language;"
       "CREATE UNIQUE INDEX u ON words(word COLLATE NOCASE);"
       "CREATE INDEX b ON words(word)",
       RowOrder::kDocument, RowOrder::kWordBinary},
      {"DROP INDEX words_word_language;"
       "CREATE UNIQUE INDEX u ON words(language, word COLLATE RTRIM)",
       RowOrder::kWordRtrim, RowOrder::kWordBinary},
      // One meaning under two words.
      {"CREATE UNIQUE INDEX u ON wordmeaning(wordmeaning)",
       RowOrder::kWordBinary, RowOrder::kDocument},
      {"CREATE UNIQUE INDEX u ON words(language)", RowOrder::kDocument,
       RowOrder::kWordBinary},
      {"CREATE UNIQUE INDEX u ON words(lower(word))", RowOrder::kDocument,
       RowOrder::kWordBinary},
      {"CREATE TABLE seen(word TEXT UNIQUE);"
       "CREATE TRIGGER t AFTER INSERT ON wordmeaning BEGIN "
       "INSERT INTO seen VALUES(new.wordmeaning); END",
       RowOrder::kWordBinary, RowOrder::kDocument},
      // Numbers stored as numbers: "1" and "01" would be equal.
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word NUMERIC, language TEXT, wordfunction INTEGER,"
       " rank INTEGER);"
       "CREATE UNIQUE INDEX u ON words(word)",
       RowOrder::kDocument, RowOrder::kWordBinary},
      {"CREATE UNIQUE INDEX u ON wordmeaning(word COLLATE RTRIM)",
       RowOrder::kWordBinary, RowOrder::kWordRtrim},
      {"CREATE UNIQUE INDEX u ON wordmeaning(word COLLATE RTRIM);"
       "CREATE INDEX b ON wordmeaning(word)",
       RowOrder::kWordBinary, RowOrder::kDocument},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.schema);
    const Written expected = InDocumentOrder(c.schema, kCount - 1);
    for (const int32_t batch : {1, 5, 7, kCount}) {
      SCOPED_TRACE("batches of " + std::to_string(batch));
      appdb::EntryOrder order;
      EXPECT_EQ(InBatches(c.schema, batch, kCount - 1, &order), expected);
      EXPECT_EQ(order.words, c.words);
      EXPECT_EQ(order.meanings, c.meanings);
      // The first batch in index order, numbered by the writer, and the
      // rest numbered by the database.
      EXPECT_EQ(InBatches(c.schema, batch, kCount - 1, nullptr, nullptr,
                          /*document_order_later=*/true),
                expected);
    }
  }
}

// A batch is said to be reordered exactly when its rows are not written in
// document order: the import sizes its page cache by that.
TEST_F(EntryBatchWriterTest, SaysWhetherABatchIsWrittenOutOfDocumentOrder) {
  const struct {
    const char* schema;
    int32_t batch;
    bool reordered;
  } cases[] = {
      {"", 1, false},  // a single entry is always in order
      {"", kCount, true},
      {"CREATE UNIQUE INDEX u ON words(language);"
       "CREATE UNIQUE INDEX v ON wordmeaning(wordmeaning)",
       kCount, false},  // both tables in document order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + ", batches of " +
                 std::to_string(c.batch));
    bool reordered = false;
    InBatches(c.schema, c.batch, kCount - 1, nullptr, &reordered);
    EXPECT_EQ(reordered, c.reordered);
  }
}

// Once told, the writer keeps to document order from the next batch on.
TEST_F(EntryBatchWriterTest, WritesLaterBatchesInDocumentOrderWhenTold) {
  Database database(NewPath(), "");
  Written written;
  std::string first_refusal;
  EntryBatchWriter writer(database.db(), document_, u"xx", 1,
                          {written.word_rows, written.meaning_rows,
                           written.refused_rows, first_refusal},
                          5);
  std::vector<bool> reordered;
  for (int32_t begin = 0; begin < kCount;) {
    const int32_t end = writer.Collect(begin);
    reordered.push_back(writer.Reordered());
    if (begin == 0) writer.WriteInDocumentOrder();
    for (int32_t i = begin; i < end; ++i) writer.WriteNext();
    begin = end;
  }
  ASSERT_GT(reordered.size(), 2u);
  EXPECT_TRUE(reordered[0]);  // "pear", "apple", ...
  for (size_t k = 1; k < reordered.size(); ++k) {
    EXPECT_FALSE(reordered[k]) << "batch " << k;
  }
  EXPECT_EQ(database.Rows(), InDocumentOrder("", kCount - 1).rows);
}

// A cancel seen after any entry leaves exactly the entries up to it, as
// written in document order, wherever it falls in a batch's write order.
TEST_F(EntryBatchWriterTest, KeepThroughLeavesExactlyTheDocumentPrefix) {
  for (const char* schema : {"", "CREATE UNIQUE INDEX u ON words(word)"}) {
    SCOPED_TRACE(schema);
    for (const int32_t last : {0, 3, 6, 9, 13, 20}) {
      SCOPED_TRACE("kept through entry " + std::to_string(last));
      const Written expected = InDocumentOrder(schema, last);
      EXPECT_EQ(InBatches(schema, 7, last), expected);
      EXPECT_EQ(InBatches(schema, 7, last, nullptr, nullptr,
                          /*document_order_later=*/true),
                expected);
    }
  }
}

}  // namespace
}  // namespace korvella::shell
