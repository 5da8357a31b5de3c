// Writing a dictionary's entry rows in batches of consecutive entries, each
// batch's rows in the order the entry tables' indexes keep (entry_order.h).
// Rows written in index order land on neighbouring index pages, so an import
// costs about the same whatever the order of the words in the dictionary; a
// dictionary in random order would otherwise touch (and, encrypted, decrypt
// and re-encrypt) a random page per row once the indexes outgrow the cache.
// While they fit it, document order costs less (WriteInDocumentOrder).
//
// What this keeps: the rows of a batch are numbered as in document order,
// so a batch once wholly written holds exactly what writing it in document
// order would have left, and of two entries a unique index finds equal, the
// later one in the dictionary is still the one refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/entry_order.h"

namespace korvella::appdb {

// Entries [begin, end) of a dictionary, as the row writer takes them: entry
// begin + k for k < size(). Whoever fills it keeps its memory from batch to
// batch (EntryRowWriter::Start hands the previous one back).
struct EntryBatch {
  int32_t begin = 0;
  int32_t end = 0;
  std::u16string words;                 // every word, one after another
  std::vector<uint32_t> word_starts;    // size() + 1 offsets into words
  std::vector<int32_t> meaning_source;  // the entry whose meaning k has
                                        // (-1: none, an empty meaning)
  // Set by OrderBatch: k in each table's order.
  std::vector<int32_t> word_order;
  std::vector<int32_t> meaning_order;  // the wordmeaning table's

  int32_t size() const { return end - begin; }
  std::u16string_view Word(int32_t k) const {
    return std::u16string_view(words).substr(
        word_starts[k], word_starts[k + 1] - word_starts[k]);
  }
};

// Sorts `batch`'s entries into each table's order under `order` (entries
// of equal words in document order). Touches `batch` only, so it may run on
// another thread while nothing else touches that batch. Returns false when
// `stop` was set meanwhile: it stopped early, the batch's order unusable.
// REQUIRES: words and word_starts hold size() entries.
bool OrderBatch(const EntryOrder& order, EntryBatch& batch,
                const std::atomic<bool>* stop = nullptr);

// The counts of the rows written so far, as the tables hold them.
struct RowCounts {
  int64_t word_rows = 0;  // stored and still there
  int64_t meaning_rows = 0;
  int64_t refused_rows = 0;  // word and meaning rows the database refused
  // Word and meaning rows the database dropped without an error (a conflict
  // clause's IGNORE, a trigger's RAISE(IGNORE)).
  int64_t ignored_rows = 0;
  // Word and meaning rows once stored, then replaced by a later row that a
  // conflict clause's REPLACE let in.
  int64_t replaced_rows = 0;
  std::string first_refusal;  // the database's word on the first refusal
};

// Gives the meaning that the dictionary's entry `source` holds (a
// meaning_source of a batch). The text must stay as it is until the next
// call.
using MeaningReader = std::function<const std::u16string&(int32_t source)>;

// Writes one word row and one meaning row per entry into `db`'s entry tables
// (OpenEntryTables called), batch by batch: Start, then WriteNext once per
// entry of the batch, or KeepThrough to end it early. A row the database
// refuses is counted and skipped, unless the refusal rolled the whole
// transaction back (a trigger's RAISE(ROLLBACK), ON CONFLICT ROLLBACK):
// that, and anything else, raises the database's Error and leaves the
// batch's rows to the caller's rollback. `db`, `meanings` and `counts` must
// outlive the writer, which keeps `counts` up to date. In a table whose rows
// may replace others (InspectReplacingTables) the rows stored and replaced
// are brought up to date at the end of each batch, by one count of the rows
// the table holds from the import's first on.
//
// Where the tables allow it (InspectRowsAtOnce) and the database numbers the
// rows (document order), the rows of up to `rows_at_once` entries at a time
// go in with one statement per table; a refusal among them has them written
// again one by one, so that what is stored and counted is what one at a
// time gives.
class EntryRowWriter {
 public:
  // Rows written with one statement: enough that a statement's own cost
  // vanishes beside its rows', few enough that the parameters fit.
  static constexpr size_t kRowsAtOnce = 128;

  EntryRowWriter(AppDatabase& db, std::u16string language,
                 int64_t dictionary_id, MeaningReader meanings,
                 RowCounts& counts, size_t rows_at_once = kRowsAtOnce);

  // The order the next batch is to be sorted in (OrderBatch).
  const EntryOrder& order() const { return order_; }

  // Takes `batch`, sorted in order(), as the one to write, numbering its
  // rows from the next free number on; gives the previous batch back in
  // `batch`, for its memory.
  void Start(EntryBatch& batch);

  // The batch Start took, and how many of its entries are written.
  const EntryBatch& batch() const { return batch_; }
  size_t written() const { return written_; }

  // Whether the batch is written in another order than the document's (in
  // either table).
  bool Reordered() const;

  // Writes the batches after the current one in document order, as the
  // rows they number come: with the indexes wholly in the page cache that
  // costs less than index order, which writes the tables' rows at random
  // places of their stretch. REQUIRES: called before the current batch's
  // first WriteNext.
  void WriteInDocumentOrder();

  // Writes the rows of the batch's next entry in write order (not
  // necessarily the next entry of the document). They may wait for the
  // next entries' to go in with them; the batch's last entry's rows, and
  // KeepThrough, write every row that waits.
  // REQUIRES: called fewer times than the batch has entries.
  void WriteNext();

  // Makes the batch's rows in the database exactly those of its entries up
  // to the dictionary's entry `last`: rows of later entries already written
  // are deleted, those of earlier entries not yet written are written
  // (counts follow). The batch is then over.
  // REQUIRES: batch().begin - 1 <= last < batch().end.
  void KeepThrough(int32_t last);

 private:
  // Writes the rows waiting since the last time.
  void Flush();
  // Each writes the rows of the entries at write steps [from, to), with one
  // statement where it may; false when it may not or the database refused
  // one of them (then none was written).
  bool WriteWordRowsAtOnce(size_t from, size_t to);
  bool WriteMeaningRowsAtOnce(size_t from, size_t to);
  // Runs `insert`, which adds `rows` rows at once, and counts them; false
  // when the database refused one.
  template <typename Insert>
  bool WrittenAtOnce(Insert&& insert, size_t from, size_t to,
                     const std::vector<int32_t>& order, uint8_t stored,
                     int64_t& rows);
  void WriteWordRow(int32_t k);
  void WriteMeaningRow(int32_t k);
  const std::u16string& Meaning(int32_t k);
  // Runs `insert`, which returns whether the row was added, and counts it:
  // gives `stored` or `ignored`, or 0 for a row the database refused.
  template <typename Insert>
  uint8_t Written(Insert&& insert, uint8_t stored, uint8_t ignored,
                  int64_t& rows);
  // At the end of a batch: the rows of a table whose rows may replace others
  // counted as it holds them.
  void CountReplaced();

  AppDatabase& db_;
  const std::u16string language_;
  const int64_t dictionary_id_;
  const MeaningReader meanings_;
  RowCounts& counts_;
  EntryOrder order_;
  const ReplacingTables replacing_;
  const RowsAtOnce at_once_;
  // Entries whose rows are written together (1: each on its own).
  const size_t rows_at_once_;
  size_t batch_rows_at_once_ = 1;  // for the current batch
  // The first number the import's rows took on in a table whose rows may
  // replace others, from the first batch on; 0: not counted (another table,
  // or one whose rows the database numbers at random).
  int64_t first_word_rowid_ = 0;
  int64_t first_meaning_rowid_ = 0;
  bool started_ = false;

  EntryBatch batch_;
  // Per entry: kWordStored or kWordIgnored, kMeaningStored or
  // kMeaningIgnored (none: refused or not yet written).
  std::vector<uint8_t> stored_;
  int64_t word_rowid_ = 0;     // entry k's word row is numbered this + k;
  int64_t meaning_rowid_ = 0;  // 0: the database numbers it (document order)
  size_t written_ = 0;
  size_t flushed_ = 0;  // of those written, the ones whose rows are in

  // The rows being written at once, and the meanings they bind.
  std::vector<std::u16string_view> word_rows_;
  std::vector<AppDatabase::MeaningRow> meaning_rows_;
  std::u16string meaning_texts_;
  std::vector<size_t> meaning_ends_;

  std::u16string word_;  // the text bound for the current row
  // The source whose meaning `meaning_` is (-1: none read yet).
  int32_t meaning_read_ = -1;
  const std::u16string* meaning_ = nullptr;
};

}  // namespace korvella::appdb
