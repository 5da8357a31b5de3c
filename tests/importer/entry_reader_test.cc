#include "importer/entry_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appdb/entry_rows.h"
#include "common/text.h"
#include "tests/appdb/entry_tables.h"
#include "tests/importer/fake_toolkit.h"
#include "tests/support/program.h"

namespace korvella::importer {
namespace {

namespace fs = std::filesystem;
using appdb::testing::Entries;
using appdb::testing::EntryTables;
using appdb::testing::Written;

// Words out of order and repeated, entries without a word or a meaning
// (they keep the previous entry's), and one meaning under two words: what
// the reader must carry across batches and reads ahead.
// clang-format off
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
// clang-format on
constexpr int32_t kCount = std::size(kEntries);

std::u16string DocumentText() {
  std::string xml = "<?xml version=\"1.0\"?><D DictionaryName=\"T\">";
  for (const char* entry : kEntries) xml += entry;
  return FromUtf8(xml + "</D>");
}

class EntryReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing_support::ScratchFolder("korvella_reader_");
    document_.Load(DocumentText());
    ASSERT_EQ(document_.EntryCount(), kCount);
  }

  fs::path NewPath() {
    return folder_ / ("db" + std::to_string(++databases_) + ".accdb");
  }

  // Entries 0..last as the document gives them, read in order, written one
  // after another in document order.
  Written InDocumentOrder(const std::string& schema, int32_t last) {
    Entries entries;
    package::Entry entry;
    for (int32_t i = 0; i <= last; ++i) {
      document_.ReadEntry(i, entry);
      entries.emplace_back(entry.word, entry.meaning);
    }
    EntryTables tables(NewPath(), schema);
    return appdb::testing::InDocumentOrder(tables, entries);
  }

  // The same read in batches of `batch` and written as the import writes
  // them, stopped with KeepThrough(last) when `last` is before the end.
  // `document_order_later`: the batches after the first in document order.
  Written InBatches(const std::string& schema, int32_t batch, int32_t last,
                    bool document_order_later) {
    EntryTables tables(NewPath(), schema);
    appdb::RowCounts counts;
    FakeToolkit toolkit;
    ImportThreads threads(toolkit);
    EntryReader reader(document_, threads, batch);
    appdb::EntryRowWriter writer(
        tables.db(), u"xx", 1,
        [&reader](int32_t source) -> const std::u16string& {
          return reader.Meaning(source);
        },
        counts);
    return appdb::testing::WriteInBatches(
        tables, writer, counts, kCount, last, document_order_later,
        [&](int32_t begin) { return reader.Collect(begin, writer); },
        [&] { reader.ReadAhead(writer); });
  }

  fs::path folder_;
  int databases_ = 0;
  package::DictionaryDocument document_;
};

// Whatever the batch, the cancel point and the order written, the rows are
// those of the document's entries read in order and written one after
// another: an entry's word and meaning reach the writer across batches.
TEST_F(EntryReaderTest, EveryBatchAndCancelStoresTheDocumentsEntries) {
  for (const char* schema : {"", "CREATE UNIQUE INDEX u ON words(word)"}) {
    SCOPED_TRACE(schema);
    for (const int32_t batch : {1, 5, 7, kCount}) {
      for (const int32_t last : {0, 3, 6, 9, 13, 20, kCount - 1}) {
        SCOPED_TRACE("batches of " + std::to_string(batch) +
                     ", kept through entry " + std::to_string(last));
        const Written expected = InDocumentOrder(schema, last);
        EXPECT_EQ(InBatches(schema, batch, last, false), expected);
        EXPECT_EQ(InBatches(schema, batch, last, true), expected);
      }
    }
  }
}

}  // namespace
}  // namespace korvella::importer
