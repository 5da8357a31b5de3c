#include "shell/entry_batches.h"

#include <algorithm>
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
                                   package::DictionaryDocument& document,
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
  RestoreCurrentEntry();
  const int32_t count = document_.EntryCount();
  const int32_t end =
      begin + static_cast<int32_t>(std::min<int64_t>(batch_entries_,
                                                     int64_t{count} - begin));
  const size_t size = static_cast<size_t>(end - begin);
  begin_ = begin;
  written_ = 0;
  words_.clear();
  word_starts_.assign(1, 0);
  meaning_source_.clear();
  for (int32_t i = begin; i < end; ++i) {
    const package::Entry& entry = document_.ReadEntry(i);
    if (entry.word != last_word_) {
      last_word_ = entry.word;
      last_word_source_ = i;
    }
    if (entry.meaning != last_meaning_) {
      last_meaning_ = entry.meaning;
      last_meaning_source_ = i;
    }
    words_ += entry.word;
    word_starts_.push_back(static_cast<uint32_t>(words_.size()));
    meaning_source_.push_back(last_meaning_source_);
  }
  meaning_read_ = -1;
  stored_.assign(size, 0);

  // Rowids begin_ + k need room below the largest rowid.
  const auto first_rowid = [&](appdb::RowOrder order, int64_t next) {
    if (order == appdb::RowOrder::kDocument || next <= 0 ||
        next > std::numeric_limits<int64_t>::max() -
                   static_cast<int64_t>(size)) {
      return int64_t{0};
    }
    return next;
  };
  word_rowid_ = first_rowid(order_.words, order_.words == appdb::RowOrder::kDocument
                                              ? 0
                                              : db_.NextWordRowid());
  meaning_rowid_ =
      first_rowid(order_.meanings, order_.meanings == appdb::RowOrder::kDocument
                                       ? 0
                                       : db_.NextMeaningRowid());
  const auto order_by = [&](appdb::RowOrder order, bool numbered,
                            std::vector<int32_t>& entries) {
    entries.resize(size);
    std::iota(entries.begin(), entries.end(), 0);
    if (!numbered) return;
    std::sort(entries.begin(), entries.end(), [&](int32_t a, int32_t b) {
      const int c = appdb::CompareWords(order, Word(a), Word(b));
      return c != 0 ? c < 0 : a < b;
    });
  };
  order_by(order_.words, word_rowid_ != 0, word_order_);
  if (order_.meanings == order_.words && (meaning_rowid_ != 0) ==
                                             (word_rowid_ != 0)) {
    meaning_order_ = word_order_;
  } else {
    order_by(order_.meanings, meaning_rowid_ != 0, meaning_order_);
  }
  return end;
}

void EntryBatchWriter::WriteNext() {
  WriteWordRow(word_order_[written_]);
  WriteMeaningRow(meaning_order_[written_]);
  ++written_;
}

void EntryBatchWriter::KeepThrough(int32_t last) {
  const int32_t keep = last - begin_;
  for (size_t step = 0; step < word_order_.size(); ++step) {
    const int32_t entry = word_order_[step];
    if (step >= written_) {
      if (entry <= keep) WriteWordRow(entry);
    } else if (entry > keep) {
      if (stored_[entry] & kWordStored) {
        db_.DeleteWordRow(word_rowid_ + entry);
        --counts_.word_rows;
      } else {
        --counts_.refused_rows;
      }
    }
  }
  for (size_t step = 0; step < meaning_order_.size(); ++step) {
    const int32_t entry = meaning_order_[step];
    if (step >= written_) {
      if (entry <= keep) WriteMeaningRow(entry);
    } else if (entry > keep) {
      if (stored_[entry] & kMeaningStored) {
        db_.DeleteMeaningRow(meaning_rowid_ + entry);
        --counts_.meaning_rows;
      } else {
        --counts_.refused_rows;
      }
    }
  }
  written_ = word_order_.size();
}

std::u16string_view EntryBatchWriter::Word(int32_t entry) const {
  return std::u16string_view(words_).substr(
      word_starts_[entry], word_starts_[entry + 1] - word_starts_[entry]);
}

void EntryBatchWriter::WriteWordRow(int32_t entry) {
  word_.assign(Word(entry));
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
  word_.assign(Word(entry));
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
  const int32_t source = meaning_source_[entry];
  if (source < 0) return kEmpty;
  if (source != meaning_read_) {
    meaning_read_ = source;
    read_out_of_turn_ = true;
    meaning_entry_ = &document_.ReadEntry(source);
  }
  return meaning_entry_->meaning;
}

// The entries that last changed the word and the meaning give both back when
// read in their document order: the later one holds the value of its own
// attribute, and any other attribute it has repeats the value it already
// had. One never changed is still empty, and no entry read since can have
// set it to anything else.
void EntryBatchWriter::RestoreCurrentEntry() {
  if (!read_out_of_turn_) return;
  read_out_of_turn_ = false;
  int32_t first = last_word_source_;
  int32_t second = last_meaning_source_;
  if (first > second) std::swap(first, second);
  if (first >= 0) document_.ReadEntry(first);
  if (second >= 0) document_.ReadEntry(second);
}

}  // namespace korvella::shell
