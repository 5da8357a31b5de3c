#include "appdb/entry_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "appdb/entry_order.h"
#include "tests/appdb/entry_tables.h"
#include "tests/support/program.h"

namespace korvella::appdb {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using testing::EntryTables;
using testing::Written;

// Words out of order, repeated, differing in case or trailing spaces only,
// empty, runs of entries sharing a meaning, and one meaning under two
// words: every way a batch's order could differ from the document's.
const Entries kEntries = {
    {u"pear", u"poire"},      {u"apple", u"pomme"},   {u"Apple", u"Pomme"},
    {u"Apple", u"fruit"},     {u"fig", u"fruit"},     {u"apple", u"pomme 2"},
    {u"zest", u"zeste"},      {u"apple ", u"espace"}, {u"apple ", u"espace"},
    {u"kiwi", u"poire"},      {u"banana", u"banane"}, {u"", u"vide"},
    {u"fig", u"figue"},       {u"cherry", u"cerise"}, {u"APPLE", u"cerise"},
    {u"date", u"datte"},      {u"date", u"sans mot"}, {u"lime", u"citron vert"},
    {u"apple", u"pomme 3"},   {u"grape", u"raisin"},  {u"elder", u"sureau"},
    {u"banana", u"banane 2"},
};
const int32_t kCount = static_cast<int32_t>(kEntries.size());

// Entries [begin, end) as a batch, each meaning found at the first of a
// run of entries that share it, as a reader of the document finds it.
EntryBatch Batch(int32_t begin, int32_t end) {
  EntryBatch batch;
  batch.begin = begin;
  batch.end = end;
  batch.word_starts.push_back(0);
  for (int32_t i = begin; i < end; ++i) {
    batch.words += kEntries[i].first;
    batch.word_starts.push_back(static_cast<uint32_t>(batch.words.size()));
    int32_t source = i;
    while (source > 0 && kEntries[source - 1].second == kEntries[i].second) {
      --source;
    }
    batch.meaning_source.push_back(source);
  }
  return batch;
}

const std::u16string& MeaningOf(int32_t source) {
  return kEntries[source].second;
}

class EntryRowWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::ScratchFolder("korvella_entry_rows_");
  }

  fs::path NewPath() {
    return folder_ / ("db" + std::to_string(++databases_) + ".accdb");
  }

  // Entries 0..last one after another, numbered by the database.
  Written InDocumentOrder(const std::string& schema, int32_t last) {
    EntryTables tables(NewPath(), schema);
    return testing::InDocumentOrder(
        tables, Entries(kEntries.begin(), kEntries.begin() + last + 1));
  }

  // The same through the writer in batches of `batch`, stopped with
  // KeepThrough(last) when `last` is before the end. `order`: the order the
  // schema gives. `reordered`: whether any batch was said to be written out
  // of document order. `document_order_later`: the batches after the first
  // in document order.
  // `rows_at_once`: the entries whose rows go in with one statement.
  Written InBatches(const std::string& schema, int32_t batch, int32_t last,
                    EntryOrder* order = nullptr, bool* reordered = nullptr,
                    bool document_order_later = false,
                    size_t rows_at_once = EntryRowWriter::kRowsAtOnce) {
    EntryTables tables(NewPath(), schema);
    if (order) *order = InspectEntryOrder(tables.db());
    RowCounts counts;
    EntryRowWriter writer(tables.db(), u"xx", 1, MeaningOf, counts,
                          rows_at_once);
    return testing::WriteInBatches(
        tables, writer, counts, kCount, last, document_order_later,
        [&](int32_t begin) {
          EntryBatch next = Batch(begin, std::min(begin + batch, kCount));
          OrderBatch(writer.order(), next);
          writer.Start(next);
          if (reordered) *reordered = *reordered || writer.Reordered();
          return writer.batch().end;
        },
        [] {});
  }

  fs::path folder_;
  int databases_ = 0;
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
TEST_F(EntryRowWriterTest, EverySchemaStoresWhatDocumentOrderStores) {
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
      // A UNIQUE or PRIMARY KEY constraint's conflict clause settles two
      // equal words without an error: the later row replaces the earlier,
      // or is ignored.
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT UNIQUE ON CONFLICT REPLACE,"
       " language TEXT, wordfunction INTEGER, rank INTEGER)",
       RowOrder::kDocument, RowOrder::kWordBinary},
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word text primary key desc on/* */conflict"
       " replace, language TEXT, wordfunction INTEGER, rank INTEGER)",
       RowOrder::kDocument, RowOrder::kWordBinary},
      {"ALTER TABLE wordmeaning RENAME TO old_meanings;"
       "CREATE TABLE wordmeaning(wordmeaning TEXT, word TEXT,"
       " dictionaryid INTEGER, language TEXT, wordfunction INTEGER,"
       " UNIQUE(word COLLATE NOCASE, language) ON CONFLICT IGNORE)",
       RowOrder::kWordBinary, RowOrder::kDocument},
      // NOT NULL's clause drops every row alike, in any order; quoted or in
      // a comment, the words are no clause.
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT, language TEXT, wordfunction INTEGER,"
       " rank INTEGER, note TEXT NOT NULL ON CONFLICT IGNORE,"
       " \"on conflict replace\" TEXT DEFAULT 'UNIQUE ON CONFLICT REPLACE'"
       " /* UNIQUE ON CONFLICT IGNORE */);"
       "CREATE UNIQUE INDEX u ON words(word)",
       RowOrder::kWordBinary, RowOrder::kWordBinary},
      // A trigger drops some rows without an error.
      {"CREATE TRIGGER t BEFORE INSERT ON wordmeaning WHEN new.word = 'fig'"
       " BEGIN SELECT RAISE(IGNORE); END",
       RowOrder::kWordBinary, RowOrder::kDocument},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.schema);
    const Written expected = InDocumentOrder(c.schema, kCount - 1);
    for (const int32_t batch : {1, 5, 7, kCount}) {
      SCOPED_TRACE("batches of " + std::to_string(batch));
      EntryOrder order;
      EXPECT_EQ(InBatches(c.schema, batch, kCount - 1, &order), expected);
      EXPECT_EQ(order.words, c.words);
      EXPECT_EQ(order.meanings, c.meanings);
      // The first batch in index order, numbered by the writer, and the
      // rest numbered by the database.
      EXPECT_EQ(InBatches(c.schema, batch, kCount - 1, nullptr, nullptr,
                          /*document_order_later=*/true),
                expected);
      // Rows numbered by the database going in three entries at a time
      // where the schema lets them.
      EXPECT_EQ(InBatches(c.schema, batch, kCount - 1, nullptr, nullptr,
                          /*document_order_later=*/true, 3),
                expected);
    }
  }
}

// Many rows go in with one statement only where the database adds all or,
// refusing one, none of them without a journal of the statement's own (it
// checks no constraint on them), and no trigger sees them go in.
TEST_F(EntryRowWriterTest, WritesRowsAtOnceOnlyWhereAllOrNoneGoIn) {
  const struct {
    const char* schema;
    bool words;
    bool meanings;
  } cases[] = {
      {"", true, true},
      {"CREATE UNIQUE INDEX u ON words(word)", false, true},
      {"CREATE UNIQUE INDEX v ON wordmeaning(wordmeaning)", true, false},
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT NOT NULL, language TEXT,"
       " wordfunction INTEGER, rank INTEGER)",
       false, true},
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT CHECK(length(word) < 9), language TEXT,"
       " wordfunction INTEGER, rank INTEGER)",
       false, true},
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT, language TEXT, wordfunction INTEGER,"
       " rank INTEGER, id INTEGER PRIMARY KEY)",
       true, true},  // the rowid, which the database numbers
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT PRIMARY KEY, language TEXT,"
       " wordfunction INTEGER, rank INTEGER) WITHOUT ROWID",
       false, true},
      {"CREATE TABLE seen(word TEXT);"
       "CREATE TRIGGER t AFTER INSERT ON wordmeaning BEGIN "
       "INSERT INTO seen VALUES(new.word); END",
       false, false},
      {"ALTER TABLE words RENAME TO old_words;"
       "CREATE TABLE words(word TEXT UNIQUE ON CONFLICT REPLACE,"
       " language TEXT, wordfunction INTEGER, rank INTEGER)",
       false, true},
      {"ALTER TABLE wordmeaning RENAME TO old_meanings;"
       "CREATE TABLE wordmeaning(wordmeaning TEXT NOT NULL ON CONFLICT FAIL,"
       " word TEXT, dictionaryid INTEGER, language TEXT, wordfunction "
       "INTEGER)",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EntryTables tables(NewPath(), c.schema);
    const RowsAtOnce at_once = InspectRowsAtOnce(tables.db());
    EXPECT_EQ(at_once.words, c.words);
    EXPECT_EQ(at_once.meanings, c.meanings);
  }
}

// A batch is said to be reordered exactly when its rows are not written in
// document order: the import sizes its page cache by that.
TEST_F(EntryRowWriterTest, SaysWhetherABatchIsWrittenOutOfDocumentOrder) {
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
TEST_F(EntryRowWriterTest, WritesLaterBatchesInDocumentOrderWhenTold) {
  EntryTables tables(NewPath(), "");
  RowCounts counts;
  EntryRowWriter writer(tables.db(), u"xx", 1, MeaningOf, counts);
  std::vector<bool> reordered;
  testing::WriteInBatches(
      tables, writer, counts, kCount, kCount - 1,
      /*document_order_later=*/true,
      [&](int32_t begin) {
        EntryBatch next = Batch(begin, std::min(begin + 5, kCount));
        OrderBatch(writer.order(), next);
        writer.Start(next);
        reordered.push_back(writer.Reordered());
        return writer.batch().end;
      },
      [] {});
  ASSERT_GT(reordered.size(), 2u);
  EXPECT_TRUE(reordered[0]);  // "pear", "apple", ...
  for (size_t k = 1; k < reordered.size(); ++k) {
    EXPECT_FALSE(reordered[k]) << "batch " << k;
  }
  EXPECT_EQ(tables.Rows(), InDocumentOrder("", kCount - 1).rows);
}

// A cancel seen after any entry leaves exactly the entries up to it, as
// written in document order, wherever it falls in a batch's write order.
TEST_F(EntryRowWriterTest, KeepThroughLeavesExactlyTheDocumentPrefix) {
  for (const char* schema :
       {"", "CREATE UNIQUE INDEX u ON words(word)",
        // A later entry's word row would replace an earlier one's, and go
        // with the cancel.
        "ALTER TABLE words RENAME TO old_words;"
        "CREATE TABLE words(word TEXT, language TEXT, wordfunction INTEGER,"
        " rank INTEGER, UNIQUE(word, language) ON CONFLICT REPLACE)",
        "ALTER TABLE wordmeaning RENAME TO old_meanings;"
        "CREATE TABLE wordmeaning(wordmeaning TEXT, word TEXT UNIQUE ON "
        "CONFLICT IGNORE, dictionaryid INTEGER, language TEXT, wordfunction "
        "INTEGER)"}) {
    SCOPED_TRACE(schema);
    for (const int32_t last : {0, 3, 6, 9, 13, 20}) {
      SCOPED_TRACE("kept through entry " + std::to_string(last));
      const Written expected = InDocumentOrder(schema, last);
      EXPECT_EQ(InBatches(schema, 7, last), expected);
      EXPECT_EQ(InBatches(schema, 7, last, nullptr, nullptr,
                          /*document_order_later=*/true),
                expected);
      // Rows of the entries before the cancel still waiting to go in.
      EXPECT_EQ(InBatches(schema, 7, last, nullptr, nullptr,
                          /*document_order_later=*/true, 3),
                expected);
    }
  }
}

}  // namespace
}  // namespace korvella::appdb
