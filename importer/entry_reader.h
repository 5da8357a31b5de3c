// Reading a dictionary document's entries ahead of the row writer
// (appdb/entry_rows.h), batch by batch.
#pragma once

#include <cstdint>
#include <string>

#include "appdb/entry_rows.h"
#include "importer/import_threads.h"
#include "package/dictionary_document.h"

namespace korvella::importer {

// Gives the row writer the document's entries in batches of consecutive
// entries: each entry's word and where its meaning is (an entry that lacks
// one keeps the previous entry's, as the document is read in order). While
// a batch is written the next one is read, a little after each row, so that
// it is whole when three quarters of the current one are written; it is then
// ordered on the sort thread while the last quarter is written. Rows never
// wait for a parse that is behind: the writer is handed the part of a batch
// parsed so far, and the rest of it after. Every wait
// for the parse or the sort handles the window's messages (ImportThreads);
// a Cancel seen meanwhile is the caller's to act on. The destructor drops a
// sort still running. `document` and `threads` must outlive the reader.
class EntryReader {
 public:
  // Entries per batch at most, and so per commit. The larger a batch, the
  // more of its rows share an index page; its words stay in memory while it
  // is written and the next one is read (about 30 bytes an entry each).
  static constexpr int32_t kBatchEntries = 250'000;

  EntryReader(const package::DictionaryDocument& document,
              ImportThreads& threads, int32_t batch_entries = kBatchEntries);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Whether the document has an entry `i`.
  bool HasEntry(int32_t i);

  // Reads the entries from `begin` on to the end of their batch, orders
  // them in writer.order() and hands them to `writer` (Start); while the
  // parse is behind, only those it has given (the rest come in the next
  // calls). Returns the end of what was handed over (> begin).
  // REQUIRES: begin is 0 or what the previous call returned, all of that
  // written; the document has an entry `begin` (HasEntry).
  int32_t Collect(int32_t begin, appdb::EntryRowWriter& writer);

  // Whether a batch ends at `end`: where the import commits, which is the
  // same whatever the pace of the parse.
  bool EndsBatch(int32_t end) const;

  // Reads some more of the next batch, as `writer`'s rows of the current one
  // come; call after each of them.
  void ReadAhead(const appdb::EntryRowWriter& writer);

  // The meaning that entry `source` holds (appdb::MeaningReader): that
  // entry holds the meaning attribute itself, so reading it alone gives it.
  const std::u16string& Meaning(int32_t source);

 private:
  // The first batch's size, and how much larger each next one may be.
  static constexpr int32_t kFirstBatchEntries = 16'384;
  static constexpr int32_t kGrowth = 4;
  // Rows written between two reads ahead.
  static constexpr size_t kReadAheadInterval = 64;

  // The end of the batch that holds entry `i`.
  int32_t BatchEnd(int32_t i) const;
  // Starts reading from `begin` to the end of its batch into next_.
  void StartBatch(int32_t begin);
  // Reads next_'s entries up to `wanted` in document order, waiting for the
  // parse to reach them; where the document ends first, next_ ends there.
  void CollectThrough(int32_t wanted);

  const package::DictionaryDocument& document_;
  ImportThreads& threads_;
  const int32_t batch_entries_;

  // The word the read in document order has come to, and the last entry
  // that held a meaning (-1: none yet, the meaning still empty).
  std::u16string word_;
  int32_t last_meaning_source_ = -1;
  // Entries read out of turn for their meanings.
  package::Entry meaning_entry_;

  // Being read ahead (end 0: none), then sorted on the sort thread.
  appdb::EntryBatch next_;
  int32_t collected_ = 0;  // next_'s entries read so far end here
};

}  // namespace korvella::importer
