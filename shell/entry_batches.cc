#include "shell/entry_batches.h"

#include <algorithm>
#include <future>
#include <limits>
#include <numeric>
#include <utility>

#include "common/error.h"

namespace korvella::shell {
namespace {

constexpr uint8_t kWordStored = 1;
constexpr uint8_t kMeaningStored = 2;

const std::u16string kEmpty;

// Runs `insert`, counting a row the database refuses instead of raising.
template <typename Insert>
bool Stored(Insert&& insert, appdb::AppDatabase& db, const RowCounts& counts) {
  try {
    insert();
    return true;
  } catch (const Error& error) {
    if (error.code() != ErrorCode::kRowRefused) throw;
    // Going on would write rows outside any transaction, after their
    // dictionary row was undone.
    if (!db.InTransaction()) {
      throw error.WithContext("the database rolled back the transaction");
    }
    if (counts.refused_rows++ == 0) counts.first_refusal = error.description();
    return false;
  }
}

}  // namespace

EntryBatchWriter::EntryBatchWriter(appdb::AppDatabase& db,
                                   const package::DictionaryDocument& document,
                                   std::u16string language,
                                   int64_t dictionary_id, RowCounts counts,
                                   int32_t batch_entries)
    : db_(db),
      document_(document),
      language_(std::move(language)),
      dictionary_id_(dictionary_id),
      counts_(counts),
      order_(appdb::InspectEntryOrder(db)),
      batch_entries_(batch_entries) {}

int32_t EntryBatchWriter::Collect(int32_t begin) {
  if (next_.end == 0 || next_.begin != begin) {
    // Nothing read ahead: the first batch, kept small so that the window
    // soon moves.
    sorted_ = {};
    StartBatch(begin, std::min(batch_entries_, kFirstBatchEntries));
  }
  if (collected_ < next_.end) {
    CollectThrough(next_.end);
    Order(next_);
  } else if (sorted_.valid()) {
    sorted_.get();
  }
  std::swap(batch_, next_);
  const size_t size = static_cast<size_t>(batch_.end - batch_.begin);
  written_ = 0;
  stored_.assign(size, 0);

  // Rowids from the next free one on, with room for the whole batch;
  // without that, the database numbers the rows as they come.
  const auto first_rowid = [&](appdb::RowOrder order, auto next_rowid) {
    if (order == appdb::RowOrder::kDocument) return int64_t{0};
    const int64_t next = next_rowid();
    return next > 0 && next <= std::numeric_limits<int64_t>::max() -
                                   static_cast<int64_t>(size)
               ? next
               : int64_t{0};
  };
  word_rowid_ = first_rowid(order_.words, [&] { return db_.NextWordRowid(); });
  meaning_rowid_ =
      first_rowid(order_.meanings, [&] { return db_.NextMeaningRowid(); });
  if (word_rowid_ == 0)
    std::iota(batch_.word_order.begin(), batch_.word_order.end(), 0);
  if (meaning_rowid_ == 0) {
    std::iota(batch_.meaning_order.begin(), batch_.meaning_order.end(), 0);
  }

  if (document_.WaitForEntries(batch_.end + 1) > batch_.end) {
    // Batches grow to their full size, each read while the one before is
    // written: a batch read and ordered at once would keep the window
    // waiting.
    StartBatch(batch_.end, static_cast<int32_t>(std::min<int64_t>(
                               batch_entries_,
                               int64_t{kGrowth} * static_cast<int64_t>(size))));
  } else {
    next_.end = 0;
  }
  return batch_.end;
}

bool EntryBatchWriter::Reordered() const {
  // A permutation of 0..n-1 is in document order exactly when sorted.
  return !std::is_sorted(batch_.word_order.begin(), batch_.word_order.end()) ||
         !std::is_sorted(batch_.meaning_order.begin(),
                         batch_.meaning_order.end());
}

void EntryBatchWriter::WriteInDocumentOrder() {
  // The next batch is ordered only once it is wholly read, after the
  // current one's first rows.
  order_ = {appdb::RowOrder::kDocument, appdb::RowOrder::kDocument};
}

void EntryBatchWriter::StartBatch(int32_t begin, int32_t entries) {
  // The end is cut short when the document turns out to end before it.
  next_.begin = begin;
  next_.end = static_cast<int32_t>(std::min<int64_t>(
      int64_t{begin} + entries, std::numeric_limits<int32_t>::max()));
  next_.words.clear();
  next_.word_starts.assign(1, 0);
  next_.meaning_source.clear();
  collected_ = begin;
}

void EntryBatchWriter::CollectThrough(int32_t wanted) {
  // Fewer than wanted only where the document ends.
  const int32_t end = document_.WaitForEntries(wanted);
  if (end < wanted) next_.end = end;
  for (int32_t i = collected_; i < end; ++i) {
    document_.ReadEntry(i, entry_);
    if (entry_.meaning != last_meaning_) {
      last_meaning_ = entry_.meaning;
      last_meaning_source_ = i;
    }
    next_.words += entry_.word;
    next_.word_starts.push_back(static_cast<uint32_t>(next_.words.size()));
    next_.meaning_source.push_back(last_meaning_source_);
  }
  collected_ = end;
}

void EntryBatchWriter::Order(Batch& batch) const {
  const size_t size = static_cast<size_t>(batch.end - batch.begin);
  const auto order_by = [&](appdb::RowOrder order,
                            std::vector<int32_t>& entries) {
    entries.resize(size);
    std::iota(entries.begin(), entries.end(), 0);
    if (order == appdb::RowOrder::kDocument) return;
    std::sort(entries.begin(), entries.end(), [&](int32_t a, int32_t b) {
      const int c = appdb::CompareWords(order, batch.Word(a), batch.Word(b));
      return c != 0 ? c < 0 : a < b;
    });
  };
  order_by(order_.words, batch.word_order);
  if (order_.meanings == order_.words) {
    batch.meaning_order = batch.word_order;
  } else {
    order_by(order_.meanings, batch.meaning_order);
  }
}

void EntryBatchWriter::WriteNext() {
  WriteWordRow(batch_.word_order[written_]);
  WriteMeaningRow(batch_.meaning_order[written_]);
  ++written_;
  if (written_ % kReadAheadInterval != 0 || collected_ >= next_.end) return;
  // Enough of the next batch to have all of it when three quarters of this
  // one are written: ordering it on the second core, which may still be
  // parsing, takes the rest of this one's time.
  const size_t size = batch_.word_order.size();
  const int64_t rows_left =
      static_cast<int64_t>(size - size / 4) - static_cast<int64_t>(written_);
  const int64_t entries_left = next_.end - collected_;
  const int64_t chunk =
      rows_left <= 0
          ? entries_left
          : (entries_left * kReadAheadInterval + rows_left - 1) / rows_left;
  CollectThrough(
      static_cast<int32_t>(std::min<int64_t>(next_.end, collected_ + chunk)));
  if (collected_ == next_.end) {
    // The second core orders it; nothing else touches next_ meanwhile.
    sorted_ = std::async(std::launch::async, [this] { Order(next_); });
  }
}

void EntryBatchWriter::KeepThrough(int32_t last) {
  const int32_t keep = last - batch_.begin;
  // Of each table's rows in the order written: those not yet written are
  // written up to `keep`, those written past `keep` are taken out again.
  const auto keep_rows = [&](const std::vector<int32_t>& order,
                             uint8_t stored_flag, auto write, auto remove,
                             int64_t& rows) {
    for (size_t step = 0; step < order.size(); ++step) {
      const int32_t entry = order[step];
      if (step >= written_) {
        if (entry <= keep) write(entry);
      } else if (entry > keep) {
        if (stored_[entry] & stored_flag) {
          remove(entry);
          --rows;
        } else {
          --counts_.refused_rows;
        }
      }
    }
  };
  keep_rows(
      batch_.word_order, kWordStored,
      [this](int32_t entry) { WriteWordRow(entry); },
      [this](int32_t entry) { db_.DeleteWordRow(word_rowid_ + entry); },
      counts_.word_rows);
  keep_rows(
      batch_.meaning_order, kMeaningStored,
      [this](int32_t entry) { WriteMeaningRow(entry); },
      [this](int32_t entry) { db_.DeleteMeaningRow(meaning_rowid_ + entry); },
      counts_.meaning_rows);
  written_ = batch_.word_order.size();
}

std::u16string_view EntryBatchWriter::Batch::Word(int32_t entry) const {
  return std::u16string_view(words).substr(
      word_starts[entry], word_starts[entry + 1] - word_starts[entry]);
}

void EntryBatchWriter::WriteWordRow(int32_t entry) {
  word_.assign(batch_.Word(entry));
  const bool stored = Stored(
      [&] {
        if (word_rowid_ != 0) {
          db_.AddWordRowAt(word_rowid_ + entry, word_, language_);
        } else {
          db_.AddWordRow(word_, language_);
        }
      },
      db_, counts_);
  if (stored) {
    stored_[entry] |= kWordStored;
    ++counts_.word_rows;
  }
}

void EntryBatchWriter::WriteMeaningRow(int32_t entry) {
  const std::u16string& meaning = Meaning(entry);
  word_.assign(batch_.Word(entry));
  const bool stored = Stored(
      [&] {
        if (meaning_rowid_ != 0) {
          db_.AddMeaningRowAt(meaning_rowid_ + entry, meaning, word_,
                              dictionary_id_, language_);
        } else {
          db_.AddMeaningRow(meaning, word_, dictionary_id_, language_);
        }
      },
      db_, counts_);
  if (stored) {
    stored_[entry] |= kMeaningStored;
    ++counts_.meaning_rows;
  }
}

// An entry's meaning is that of the last entry up to it that changed the
// meaning; that entry holds the meaning attribute itself, so reading it
// alone gives the meaning whatever was read before.
const std::u16string& EntryBatchWriter::Meaning(int32_t entry) {
  const int32_t source = batch_.meaning_source[entry];
  if (source < 0) return kEmpty;
  if (source != meaning_read_) {
    meaning_read_ = source;
    document_.ReadEntry(source, meaning_entry_);
  }
  return meaning_entry_.meaning;
}

}  // namespace korvella::shell
