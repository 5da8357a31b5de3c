// The order in which a dictionary's entry rows may be written so that the
// database's indexes grow in place instead of at random pages, without
// changing which rows a unique index refuses.
#pragma once

#include <compare>
#include <string_view>

namespace korvella::appdb {

class AppDatabase;

// How the rows of one entry table may be ordered within a batch of
// consecutive entries. kDocument: in document order, each row numbered by
// the database. The others: by the entry's word, compared as the collation
// of that name compares text, entries of equal words in document order, each
// row numbered as in document order (its rowid chosen so).
enum class RowOrder { kDocument, kWordBinary, kWordNoCase, kWordRtrim };

struct EntryOrder {
  RowOrder words = RowOrder::kDocument;
  RowOrder meanings = RowOrder::kDocument;  // the wordmeaning table
};

// Reads the schema of the words and wordmeaning tables and chooses, per
// table, the word order when an index on that table starts with the word
// (after columns every entry writes alike) and the order cannot change what
// is refused: every unique index holds the word under the chosen collation
// or BINARY, no unique index holds an expression, no UNIQUE or PRIMARY KEY
// constraint resolves a conflict by REPLACE or IGNORE, the word column keeps
// text as text, the table has rowids and no triggers. Anything else, or a
// collation other than BINARY, NOCASE and RTRIM, gives kDocument.
// Raises Error(kDatabase) when the schema cannot be read.
EntryOrder InspectEntryOrder(AppDatabase& db);

// Which entry tables may lose a row when another is written: a UNIQUE or
// PRIMARY KEY constraint of the table says ON CONFLICT REPLACE, so a row that
// conflicts with one already there deletes it.
// Raises Error(kDatabase) when the schema cannot be read.
struct ReplacingTables {
  bool words = false;
  bool meanings = false;  // the wordmeaning table
};
ReplacingTables InspectReplacingTables(AppDatabase& db);

// Which entry tables take many rows with one statement
// (AppDatabase::AddWordRows, AddMeaningRows): where the database adds all
// of them, or refusing one adds none, as it does with one row, and need not
// keep a journal of the statement's pages to do so. That holds for an
// ordinary table whose definition has no conflict clause (IGNORE and
// REPLACE drop or replace rows without an error, FAIL keeps the rows
// before the one it refuses, ROLLBACK ends the transaction) and which
// checks no constraint on the rows (RowsAtOnceAreChecked), while no trigger
// fires on either entry table (it may drop a row, or see the other table's
// rows of later entries). Raises Error(kDatabase) when the schema cannot be
// read.
struct RowsAtOnce {
  bool words = false;
  bool meanings = false;  // the wordmeaning table
};
RowsAtOnce InspectRowsAtOnce(AppDatabase& db);

// Compares two words as `order` sorts them: <0, 0 or >0. Equal exactly when
// the collation finds them equal; the order among unequal words may differ
// from the database's for text beyond the Basic Multilingual Plane, which
// costs speed only. REQUIRES: order != kDocument.
int CompareWords(RowOrder order, std::u16string_view a, std::u16string_view b);

}  // namespace korvella::appdb
