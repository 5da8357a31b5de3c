#include "appdb/entry_rows.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "common/error.h"

namespace korvella::appdb {
namespace {

constexpr uint8_t kWordStored = 1;
constexpr uint8_t kMeaningStored = 2;
constexpr uint8_t kWordIgnored = 4;
constexpr uint8_t kMeaningIgnored = 8;

const std::u16string kEmpty;

// The first of `size` rowids from the next free one on, or 0 (the database
// numbers the rows as they come) for document order or when the numbers
// would run out.
template <typename NextRowid>
int64_t FirstRowid(RowOrder order, size_t size, NextRowid next_rowid) {
  if (order == RowOrder::kDocument) return 0;
  const int64_t next = next_rowid();
  return next > 0 && next <= std::numeric_limits<int64_t>::max() -
                                 static_cast<int64_t>(size)
             ? next
             : 0;
}

}  // namespace

bool OrderBatch(const EntryOrder& order, EntryBatch& batch,
                const std::atomic<bool>* stop) {
  // Thrown out of the sort to stop it; the comparisons look at `stop` only
  // now and then.
  struct Stopped {};
  constexpr uint32_t kComparisonsPerLook = 4096;
  uint32_t comparisons = 0;
  const size_t size = static_cast<size_t>(batch.size());
  const auto order_by = [&](RowOrder row_order, std::vector<int32_t>& entries) {
    entries.resize(size);
    std::iota(entries.begin(), entries.end(), 0);
    if (row_order == RowOrder::kDocument) return;
    std::sort(entries.begin(), entries.end(), [&](int32_t a, int32_t b) {
      if (stop != nullptr && ++comparisons % kComparisonsPerLook == 0 &&
          stop->load(std::memory_order_relaxed)) {
        throw Stopped();
      }
      const int c = CompareWords(row_order, batch.Word(a), batch.Word(b));
      return c != 0 ? c < 0 : a < b;
    });
  };
  try {
    order_by(order.words, batch.word_order);
    if (order.meanings == order.words) {
      batch.meaning_order = batch.word_order;
    } else {
      order_by(order.meanings, batch.meaning_order);
    }
  } catch (const Stopped&) {
    return false;
  }
  return true;
}

EntryRowWriter::EntryRowWriter(AppDatabase& db, std::u16string language,
                               int64_t dictionary_id, MeaningReader meanings,
                               RowCounts& counts, size_t rows_at_once)
    : db_(db),
      language_(std::move(language)),
      dictionary_id_(dictionary_id),
      meanings_(std::move(meanings)),
      counts_(counts),
      order_(InspectEntryOrder(db)),
      replacing_(InspectReplacingTables(db)),
      at_once_(InspectRowsAtOnce(db)),
      rows_at_once_(
          at_once_.words || at_once_.meanings
              ? std::clamp<size_t>(rows_at_once, 1, db.MaxRowsAtOnce())
              : 1) {}

void EntryRowWriter::Start(EntryBatch& batch) {
  if (!started_) {
    // Such a table is written in document order, each row numbered by the
    // database from here on.
    if (replacing_.words) first_word_rowid_ = db_.NextWordRowid();
    if (replacing_.meanings) first_meaning_rowid_ = db_.NextMeaningRowid();
    started_ = true;
  }
  std::swap(batch_, batch);
  const size_t size = static_cast<size_t>(batch_.size());
  written_ = 0;
  flushed_ = 0;
  stored_.assign(size, 0);
  word_rowid_ =
      FirstRowid(order_.words, size, [&] { return db_.NextWordRowid(); });
  meaning_rowid_ =
      FirstRowid(order_.meanings, size, [&] { return db_.NextMeaningRowid(); });
  // Rows this writer numbers go in one at a time, each right after the
  // other table's row of the same entry: grouped, they were measured
  // slower.
  batch_rows_at_once_ = (at_once_.words && word_rowid_ == 0) ||
                                (at_once_.meanings && meaning_rowid_ == 0)
                            ? rows_at_once_
                            : 1;
  // Rows the database numbers are written in document order.
  if (word_rowid_ == 0) {
    std::iota(batch_.word_order.begin(), batch_.word_order.end(), 0);
  }
  if (meaning_rowid_ == 0) {
    std::iota(batch_.meaning_order.begin(), batch_.meaning_order.end(), 0);
  }
}

bool EntryRowWriter::Reordered() const {
  // A permutation of 0..n-1 is in document order exactly when sorted.
  return !std::is_sorted(batch_.word_order.begin(), batch_.word_order.end()) ||
         !std::is_sorted(batch_.meaning_order.begin(),
                         batch_.meaning_order.end());
}

void EntryRowWriter::WriteInDocumentOrder() {
  // The next batch is ordered only once it is wholly read, after the
  // current one's first rows.
  order_ = {RowOrder::kDocument, RowOrder::kDocument};
}

void EntryRowWriter::WriteNext() {
  ++written_;
  const bool last = written_ == batch_.word_order.size();
  if (written_ - flushed_ == batch_rows_at_once_ || last) Flush();
  if (last) CountReplaced();
}

void EntryRowWriter::Flush() {
  const size_t from = flushed_;
  const size_t to = written_;
  // Marked in first: a failure from here on ends the batch.
  flushed_ = to;
  if (!WriteWordRowsAtOnce(from, to)) {
    for (size_t step = from; step < to; ++step) {
      WriteWordRow(batch_.word_order[step]);
    }
  }
  if (!WriteMeaningRowsAtOnce(from, to)) {
    for (size_t step = from; step < to; ++step) {
      WriteMeaningRow(batch_.meaning_order[step]);
    }
  }
}

bool EntryRowWriter::WriteWordRowsAtOnce(size_t from, size_t to) {
  // Rows numbered here are each checked against the numbers taken: a
  // statement's journal of its pages would cost more than it saves.
  if (!at_once_.words || word_rowid_ != 0 || to - from < 2) return false;
  word_rows_.clear();
  for (size_t step = from; step < to; ++step) {
    const std::u16string_view word = batch_.Word(batch_.word_order[step]);
    if (word.size() > AppDatabase::kMaxUnitsAtOnce) return false;
    word_rows_.push_back(word);
  }
  return WrittenAtOnce([&] { db_.AddWordRows(word_rows_, language_); }, from,
                       to, batch_.word_order, kWordStored, counts_.word_rows);
}

bool EntryRowWriter::WriteMeaningRowsAtOnce(size_t from, size_t to) {
  if (!at_once_.meanings || meaning_rowid_ != 0 || to - from < 2) {
    return false;
  }
  // The meanings are read one after another into one place: each is kept
  // here until the statement has them all.
  meaning_texts_.clear();
  meaning_ends_.clear();
  for (size_t step = from; step < to; ++step) {
    const std::u16string& meaning = Meaning(batch_.meaning_order[step]);
    if (meaning.size() > AppDatabase::kMaxUnitsAtOnce) return false;
    meaning_texts_ += meaning;
    meaning_ends_.push_back(meaning_texts_.size());
  }
  meaning_rows_.clear();
  size_t begin = 0;
  for (size_t step = from; step < to; ++step) {
    const int32_t k = batch_.meaning_order[step];
    const std::u16string_view word = batch_.Word(k);
    if (word.size() > AppDatabase::kMaxUnitsAtOnce) return false;
    const size_t end = meaning_ends_[step - from];
    meaning_rows_.push_back(
        {std::u16string_view(meaning_texts_).substr(begin, end - begin), word});
    begin = end;
  }
  return WrittenAtOnce(
      [&] { db_.AddMeaningRows(meaning_rows_, dictionary_id_, language_); },
      from, to, batch_.meaning_order, kMeaningStored, counts_.meaning_rows);
}

template <typename Insert>
bool EntryRowWriter::WrittenAtOnce(Insert&& insert, size_t from, size_t to,
                                   const std::vector<int32_t>& order,
                                   uint8_t stored, int64_t& rows) {
  try {
    insert();
  } catch (const Error& error) {
    if (error.code() != ErrorCode::kRowRefused) throw;
    if (!db_.InTransaction()) {
      throw error.WithContext("the database rolled back the transaction");
    }
    // None went in: one at a time tells which.
    return false;
  }
  for (size_t step = from; step < to; ++step) stored_[order[step]] |= stored;
  rows += static_cast<int64_t>(to - from);
  return true;
}

void EntryRowWriter::CountReplaced() {
  // A row the counts hold and the table no longer does was replaced.
  const auto recount = [this](int64_t held, int64_t& rows) {
    counts_.replaced_rows += rows - held;
    rows = held;
  };
  if (first_word_rowid_ != 0) {
    recount(db_.CountWordRowsFrom(first_word_rowid_), counts_.word_rows);
  }
  if (first_meaning_rowid_ != 0) {
    recount(db_.CountMeaningRowsFrom(first_meaning_rowid_),
            counts_.meaning_rows);
  }
}

void EntryRowWriter::KeepThrough(int32_t last) {
  const int32_t keep = last - batch_.begin;
  // Rows still waiting count as not yet written: only those up to `keep`
  // are to be.
  written_ = flushed_;
  // Of each table's rows in the order written: those not yet written are
  // written up to `keep`, those written past `keep` are taken out again.
  const auto keep_rows = [&](const std::vector<int32_t>& order,
                             uint8_t stored_flag, uint8_t ignored_flag,
                             auto write, auto remove, int64_t& rows) {
    for (size_t step = 0; step < order.size(); ++step) {
      const int32_t k = order[step];
      if (step >= written_) {
        if (k <= keep) write(k);
      } else if (k > keep) {
        if (stored_[k] & stored_flag) {
          remove(k);
          --rows;
        } else if (stored_[k] & ignored_flag) {
          --counts_.ignored_rows;
        } else {
          --counts_.refused_rows;
        }
      }
    }
  };
  keep_rows(
      batch_.word_order, kWordStored, kWordIgnored,
      [this](int32_t k) { WriteWordRow(k); },
      [this](int32_t k) { db_.DeleteWordRow(word_rowid_ + k); },
      counts_.word_rows);
  keep_rows(
      batch_.meaning_order, kMeaningStored, kMeaningIgnored,
      [this](int32_t k) { WriteMeaningRow(k); },
      [this](int32_t k) { db_.DeleteMeaningRow(meaning_rowid_ + k); },
      counts_.meaning_rows);
  written_ = batch_.word_order.size();
  flushed_ = written_;
  CountReplaced();
}

template <typename Insert>
uint8_t EntryRowWriter::Written(Insert&& insert, uint8_t stored,
                                uint8_t ignored, int64_t& rows) {
  try {
    if (insert()) {
      ++rows;
      return stored;
    }
    ++counts_.ignored_rows;
    return ignored;
  } catch (const Error& error) {
    if (error.code() != ErrorCode::kRowRefused) throw;
    // Going on would write rows outside any transaction, after their
    // dictionary row was undone.
    if (!db_.InTransaction()) {
      throw error.WithContext("the database rolled back the transaction");
    }
    if (counts_.refused_rows++ == 0) {
      counts_.first_refusal = error.description();
    }
    return 0;
  }
}

void EntryRowWriter::WriteWordRow(int32_t k) {
  word_.assign(batch_.Word(k));
  stored_[k] |= Written(
      [&] {
        return word_rowid_ != 0
                   ? db_.AddWordRowAt(word_rowid_ + k, word_, language_)
                   : db_.AddWordRow(word_, language_);
      },
      kWordStored, kWordIgnored, counts_.word_rows);
}

void EntryRowWriter::WriteMeaningRow(int32_t k) {
  const std::u16string& meaning = Meaning(k);
  word_.assign(batch_.Word(k));
  stored_[k] |= Written(
      [&] {
        return meaning_rowid_ != 0
                   ? db_.AddMeaningRowAt(meaning_rowid_ + k, meaning, word_,
                                         dictionary_id_, language_)
                   : db_.AddMeaningRow(meaning, word_, dictionary_id_,
                                       language_);
      },
      kMeaningStored, kMeaningIgnored, counts_.meaning_rows);
}

const std::u16string& EntryRowWriter::Meaning(int32_t k) {
  const int32_t source = batch_.meaning_source[k];
  if (source < 0) return kEmpty;
  if (source != meaning_read_) {
    meaning_ = &meanings_(source);
    meaning_read_ = source;
  }
  return *meaning_;
}

}  // namespace korvella::appdb
