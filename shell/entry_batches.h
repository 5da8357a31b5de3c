// Writing a dictionary's entries in batches of consecutive entries, each
// batch's rows in the order the entry tables' indexes keep (entry_order.h).
// Rows written in index order land on neighbouring index pages, so an import
// costs about the same whatever the order of the words in the document; a
// dictionary in random order would otherwise touch (and, encrypted, decrypt
// and re-encrypt) a random page per row once the indexes outgrow the cache.
// While they fit it, document order costs less (WriteInDocumentOrder).
//
// What this keeps: the rows of a batch are numbered as in document order,
// so a batch once wholly written holds exactly what writing it in document
// order would have left, and of two entries a unique index finds equal, the
// later one in the document is still the one refused.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/entry_order.h"
#include "package/dictionary_document.h"

namespace korvella::shell {

// The counters of rows stored and refused that the writer keeps up to date.
struct RowCounts {
  int64_t& word_rows;
  int64_t& meaning_rows;
  int64_t& refused_rows;
  std::string& first_refusal;  // the database's word on the first refusal
};

// Writes one word row and one meaning row per entry into `db`'s entry tables
// (OpenEntryTables called), batch by batch: Collect, then WriteNext once per
// entry of the batch, or KeepThrough to end it early. A row the database
// refuses is counted and skipped, unless the refusal rolled the whole
// transaction back (a trigger's RAISE(ROLLBACK), ON CONFLICT ROLLBACK):
// that, and anything else, raises the database's Error and leaves the
// batch's rows to the caller's rollback. While a batch is written the next one
// is read ahead and ordered on a thread of its own. `db`, `document` and
// `counts` must outlive the writer; `counts` is copied.
class EntryBatchWriter {
 public:
  // Entries per batch at most, and so per commit. The larger a batch, the
  // more of its rows share an index page; its words stay in memory while it
  // is written and the next one is read (about 30 bytes an entry each).
  static constexpr int32_t kBatchEntries = 250'000;

  EntryBatchWriter(appdb::AppDatabase& db,
                   const package::DictionaryDocument& document,
                   std::u16string language, int64_t dictionary_id,
                   RowCounts counts, int32_t batch_entries = kBatchEntries);

  // Reads the entries from `begin` on, as many as one batch takes, and
  // orders them for writing. Returns the end of the batch (> begin).
  // REQUIRES: begin is 0 or the previous batch's end, that batch wholly
  // written; the document has an entry `begin` (WaitForEntries).
  int32_t Collect(int32_t begin);

  // Whether the batch Collect returned is written in another order than the
  // document's (in either table).
  bool Reordered() const;

  // Writes the batches after the current one in document order, as the
  // rows they number come: with the indexes wholly in the page cache that
  // costs less than index order, which writes the tables' rows at random
  // places of their stretch. REQUIRES: called before the current batch's
  // first WriteNext.
  void WriteInDocumentOrder();

  // Writes the rows of the batch's next entry in write order (not
  // necessarily the next entry of the document).
  // REQUIRES: called fewer times than the batch has entries.
  void WriteNext();

  // Makes the batch's rows in the database exactly those of its entries up
  // to document index `last`: rows of later entries already written are
  // deleted, those of earlier entries not yet written are written (counts
  // follow). The batch is then over.
  // REQUIRES: `last` lies in the batch.
  void KeepThrough(int32_t last);

 private:
  void WriteWordRow(int32_t entry);
  void WriteMeaningRow(int32_t entry);
  const std::u16string& Meaning(int32_t entry);

  appdb::AppDatabase& db_;
  const package::DictionaryDocument& document_;
  const std::u16string language_;
  const int64_t dictionary_id_;
  RowCounts counts_;
  appdb::EntryOrder order_;
  const int32_t batch_entries_;
  // The first batch's size, and how much larger each next one may be.
  static constexpr int32_t kFirstBatchEntries = 16'384;
  static constexpr int32_t kGrowth = 4;
  // Rows written between two reads ahead.
  static constexpr size_t kReadAheadInterval = 64;

  // The entry the read in document order has come to, and the last entry
  // that changed its meaning (-1: never changed, still empty).
  package::Entry entry_;
  std::u16string last_meaning_;
  int32_t last_meaning_source_ = -1;

  // Entries [begin, end) of the document: entry begin + k for k < size.
  struct Batch {
    std::u16string_view Word(int32_t k) const;

    int32_t begin = 0;
    int32_t end = 0;
    std::u16string words;                 // every word, one after another
    std::vector<uint32_t> word_starts;    // size + 1 offsets into words
    std::vector<int32_t> meaning_source;  // the entry holding k's meaning
    std::vector<int32_t> word_order;      // k in the words table's order
    std::vector<int32_t> meaning_order;   // k in the wordmeaning table's
  };
  // Starts reading the batch after the current one into next_.
  void StartBatch(int32_t begin, int32_t entries);
  // Reads next_'s entries up to `wanted` in document order, waiting for the
  // parse to reach them; where the document ends first, next_ ends there.
  void CollectThrough(int32_t wanted);
  // Sorts `batch`'s entries into each table's order.
  void Order(Batch& batch) const;

  Batch batch_;                  // being written
  Batch next_;                   // being read ahead (end 0: none)
  int32_t collected_ = 0;        // next_'s entries read so far end here
  std::vector<uint8_t> stored_;  // kWordStored | kMeaningStored
  int64_t word_rowid_ = 0;       // entry k's word row is numbered this + k;
  int64_t meaning_rowid_ = 0;    // 0: the database numbers it (document order)
  size_t written_ = 0;

  std::u16string word_;  // the text bound for the current row
  // Entries read out of turn for their meanings: whose meaning it holds
  // (-1: none yet).
  package::Entry meaning_entry_;
  int32_t meaning_read_ = -1;

  // Ordering next_ on another thread; declared last, so that its end is
  // awaited before next_ goes.
  std::future<void> sorted_;
};

}  // namespace korvella::shell
