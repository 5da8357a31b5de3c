#include "importer/entry_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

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
    return InDocumentOrder(document_, schema, last);
  }
  Written InDocumentOrder(const package::DictionaryDocument& document,
                          const std::string& schema, int32_t last) {
    Entries entries;
    package::Entry entry;
    for (int32_t i = 0; i <= last; ++i) {
      document.ReadEntry(i, entry);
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

// Hands the text on only as far as it is opened, and tells when the parse
// is waiting for more than that.
class GatedSource : public package::TextSource {
 public:
  explicit GatedSource(std::u16string text) : text_(std::move(text)) {}

  size_t ExpectedUnits() const override { return text_.size(); }
  bool Append(std::u16string& text) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (text.size() == text_.size()) return false;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ > text.size(); });
    waiting_ = false;
    text.append(text_, text.size(), open_ - text.size());
    return true;
  }

  void OpenThrough(size_t units) {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = std::min(units, text_.size());
    changed_.notify_all();
  }
  // Waits until the parse has taken everything opened and wants more.
  void AwaitWanting() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }

 private:
  const std::u16string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t open_ = 0;
  bool waiting_ = false;
};

// A parse slower than the writer: the rows of the entries it has given are
// written without waiting for the rest of their batch, and what is stored
// is still the document's entries in order, committed where batches end.
TEST_F(EntryReaderTest, RowsWaitForNoEntryThatTheParseHasNotGiven) {
  // Long enough for several of the parse's chunks; words out of order.
  constexpr int32_t kMany = 40'000;
  std::string xml = "<?xml version=\"1.0\"?><D DictionaryName=\"T\">";
  for (int32_t i = 0; i < kMany; ++i) {
    xml += "<E Word=\"w" + std::to_string(i * 7919 % 1000) + "\" M=\"m" +
           std::to_string(i) + " in a meaning long enough\"/>";
  }
  const std::u16string text = FromUtf8(xml + "</D>");
  package::DictionaryDocument whole;
  whole.Load(text);
  ASSERT_EQ(whole.EntryCount(), kMany);

  package::DictionaryDocument document;
  std::u16string room;
  room.reserve(text.size());
  auto owned = std::make_unique<GatedSource>(text);
  GatedSource& source = *owned;
  document.BeginParse(std::move(room), std::move(owned));
  std::thread parse([&document] { document.RunParse(); });
  // The first of the parse's chunks (half a million units) and a little.
  source.OpenThrough(size_t{1} << 20);
  source.AwaitWanting();
  const int32_t parsed = document.ParsedEntryCount();
  ASSERT_GT(parsed, 0);
  ASSERT_LT(parsed, 16'384);  // the first batch's size
  // Were the rows to wait for the rest of their batch, this opens it.
  std::mutex mutex;
  std::condition_variable done;
  bool first_collected = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, std::chrono::seconds(20),
                  [&] { return first_collected; });
    source.OpenThrough(text.size());
  });

  EntryTables tables(NewPath(), "CREATE UNIQUE INDEX u ON words(word)");
  appdb::RowCounts counts;
  FakeToolkit toolkit;
  ImportThreads threads(toolkit);
  EntryReader reader(document, threads);
  appdb::EntryRowWriter writer(
      tables.db(), u"xx", 1,
      [&reader](int32_t source) -> const std::u16string& {
        return reader.Meaning(source);
      },
      counts);
  std::vector<int32_t> ends;
  const Written stored = appdb::testing::WriteInBatches(
      tables, writer, counts, kMany, kMany - 1, false,
      [&](int32_t begin) {
        const int32_t end = reader.Collect(begin, writer);
        ends.push_back(end);
        if (begin == 0) {
          const std::lock_guard<std::mutex> lock(mutex);
          first_collected = true;
          done.notify_all();
        }
        return end;
      },
      [&] { reader.ReadAhead(writer); });
  watchdog.join();
  parse.join();

  EXPECT_EQ(ends.front(), parsed);
  EXPECT_FALSE(reader.EndsBatch(parsed));
  EXPECT_EQ(ends.back(), kMany);
  // Batches end where they would for a text parsed before any row.
  EXPECT_TRUE(reader.EndsBatch(16'384));
  EXPECT_TRUE(reader.EndsBatch(16'384 + 65'536));
  EXPECT_FALSE(reader.EndsBatch(16'385));
  EXPECT_EQ(stored,
            InDocumentOrder(whole, "CREATE UNIQUE INDEX u ON words(word)",
                            kMany - 1));
}

}  // namespace
}  // namespace korvella::importer
