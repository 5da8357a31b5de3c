#include "importer/entry_reader.h"

#include <algorithm>
#include <limits>

namespace korvella::importer {

EntryReader::EntryReader(const package::DictionaryDocument& document,
                         ImportThreads& threads, int32_t batch_entries)
    : document_(document), threads_(threads), batch_entries_(batch_entries) {}

EntryReader::~EntryReader() { threads_.DropSort(); }

bool EntryReader::HasEntry(int32_t i) {
  threads_.AwaitEntries(i + 1);
  return document_.WaitForEntries(i + 1) > i;
}

int32_t EntryReader::Collect(int32_t begin, appdb::EntryRowWriter& writer) {
  if (next_.end == 0 || next_.begin != begin) {
    // Nothing read ahead.
    threads_.DropSort();
    StartBatch(begin);
  }
  if (collected_ < next_.end) {
    // The rest of the batch, unless the parse is behind: the rows handed
    // over then end where it has come to, so that none of them waits for
    // entries after it (which would leave all of those to be written once
    // the parse has ended), and the rest of the batch follows.
    CollectThrough(document_.Parsed()
                       ? next_.end
                       : std::min(next_.end, document_.ParsedEntryCount()));
    next_.end = collected_;
    // A part no larger than the first batch is ordered here, as that batch
    // is; a larger one on the sort thread, the window's messages handled
    // meanwhile.
    if (next_.size() <= kFirstBatchEntries) {
      appdb::OrderBatch(writer.order(), next_);
    } else {
      threads_.StartSort(writer.order(), next_);
      threads_.AwaitSort();
    }
  } else {
    threads_.AwaitSort();
  }
  writer.Start(next_);
  const appdb::EntryBatch& batch = writer.batch();
  // While the parse runs there may be more entries, read as they come.
  if (!document_.Parsed() || HasEntry(batch.end)) {
    StartBatch(batch.end);
  } else {
    next_.end = 0;
  }
  return batch.end;
}

bool EntryReader::EndsBatch(int32_t end) const {
  return end > 0 && BatchEnd(end - 1) == end;
}

int32_t EntryReader::BatchEnd(int32_t i) const {
  // Batches grow to their full size: the first is kept small so that the
  // window soon moves, and each is read while the one before is written (a
  // batch read and ordered at once would keep the window waiting).
  int64_t begin = 0;
  int64_t size = std::min(batch_entries_, kFirstBatchEntries);
  while (begin + size <= i) {
    begin += size;
    size = std::min<int64_t>(batch_entries_, kGrowth * size);
  }
  return static_cast<int32_t>(
      std::min<int64_t>(begin + size, std::numeric_limits<int32_t>::max()));
}

void EntryReader::ReadAhead(const appdb::EntryRowWriter& writer) {
  const size_t written = writer.written();
  if (written % kReadAheadInterval != 0 || collected_ >= next_.end) return;
  // Enough of the next batch to have all of it when three quarters of this
  // one are written: ordering it on the second core, which may still be
  // parsing, takes the rest of this one's time.
  const size_t size = static_cast<size_t>(writer.batch().size());
  const int64_t rows_left =
      static_cast<int64_t>(size - size / 4) - static_cast<int64_t>(written);
  const int64_t entries_left = next_.end - collected_;
  const int64_t chunk =
      rows_left <= 0
          ? entries_left
          : (entries_left * kReadAheadInterval + rows_left - 1) / rows_left;
  int32_t wanted =
      static_cast<int32_t>(std::min<int64_t>(next_.end, collected_ + chunk));
  // The rows of this batch never wait for the parse: what it has not given
  // yet is read later, or left to the next batch (Collect).
  if (!document_.Parsed()) {
    wanted = std::min(wanted, document_.ParsedEntryCount());
  }
  CollectThrough(wanted);
  // The second core orders it; nothing else touches next_ meanwhile.
  if (collected_ == next_.end) threads_.StartSort(writer.order(), next_);
}

const std::u16string& EntryReader::Meaning(int32_t source) {
  document_.ReadEntry(source, meaning_entry_);
  return meaning_entry_.meaning;
}

void EntryReader::StartBatch(int32_t begin) {
  // The end is cut short when the document turns out to end before it.
  next_.begin = begin;
  next_.end = BatchEnd(begin);
  next_.words.clear();
  next_.word_starts.assign(1, 0);
  next_.meaning_source.clear();
  collected_ = begin;
}

void EntryReader::CollectThrough(int32_t wanted) {
  // Fewer than wanted only where the document ends.
  threads_.AwaitEntries(wanted);
  const int32_t end = document_.WaitForEntries(wanted);
  if (end < wanted) next_.end = end;
  for (int32_t i = collected_; i < end; ++i) {
    // The meaning is read only when its row is written.
    if (document_.ReadWord(i, word_)) last_meaning_source_ = i;
    next_.words += word_;
    next_.word_starts.push_back(static_cast<uint32_t>(next_.words.size()));
    next_.meaning_source.push_back(last_meaning_source_);
  }
  collected_ = end;
}

}  // namespace korvella::importer
