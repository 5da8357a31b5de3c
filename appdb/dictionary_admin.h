// What the administrator's tool does to installed dictionaries beyond the
// installer's own steps: choose one by name or id, remove it as the
// installer's replace does, check a database, and read a dictionary back row
// by row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appdb/app_database.h"
#include "appdb/installer_lock.h"
#include "appdb/sqlite_util.h"
#include "common/error.h"

namespace korvella::appdb {

// Which dictionary an administrator means: the one whose name matches as
// the database compares dictionaryname (the column's collation, which the
// installer's search for a dictionary of the same name uses too), or the one
// with this id. Exactly one of the two is set.
struct DictionaryChoice {
  std::optional<std::u16string> name;
  std::optional<int64_t> id;
};

// The one dictionary `choice` names in `db`, with its meaning count.
// Raises Error(kInvalidArgument) when none matches, or more than one (the
// description lists each match with its id, name, source language and
// meaning count), and Error as AppDatabase's reads do.
DictionarySummary ChooseDictionary(AppDatabase& db,
                                   const DictionaryChoice& choice);

// Whether `error` says that another connection kept the database locked
// for longer than a connection waits (kBusyTimeoutMs).
bool IsBusy(const Error& error);

// What RemoveDictionary did.
struct Removal {
  DictionarySummary removed;  // as it was before the removal
  // Set when the removal was committed but compaction failed; the database
  // is then sound, only not compacted.
  std::optional<Error> compaction_failure;
};

// Removes the dictionary that `choice` names from the database at `path`
// (keyed with `password`) exactly as the installer's replace removes one:
// DeleteDictionary, its meaning rows and then its dictionary row, in one
// transaction that the choice is made in too; word rows stay. It runs under
// the InstallerLock, so never while an installer of the same database runs:
// when one does, `waiting` is called once and the lock is waited for (no
// time limit, as an installer waits). The database is then closed and
// compacted in place as after an import.
// Raises Error (as ChooseDictionary, AppDatabase::Open, InstallerLock and
// the database's writes raise; IsBusy tells a lock held too long) with
// nothing changed; a failure of compaction alone is returned instead.
Removal RemoveDictionary(const std::string& path, const std::string& password,
                         const DictionaryChoice& choice,
                         const std::function<void()>& waiting);

// Takes the InstallerLock of the database at `path`, calling `waiting` once
// when an installer holds it and then waiting for it. The lock is held until
// the returned object goes. Raises Error as InstallerLock does.
std::unique_ptr<InstallerLock> WaitForInstallers(
    const std::string& path, const std::function<void()>& waiting);

// Meaning rows that carry one dictionary id that names no dictionary.
struct OrphanedMeanings {
  std::optional<int64_t> dictionary_id;  // none: the id is NULL
  int64_t rows = 0;
};

// What CheckDatabase found.
struct DatabaseCheck {
  // The lines of SQLite's integrity check other than "ok", and any failure
  // of a read that found the file damaged (the operation and SQLite's
  // message); a missing table of the installer's is one too.
  std::vector<std::string> problems;
  std::optional<int64_t> dictionary_rows;  // none: the table is missing
  std::optional<int64_t> word_rows;
  std::optional<int64_t> meaning_rows;
  // None when they could not be read (a problem says why).
  std::optional<std::vector<DictionarySummary>> dictionaries;  // id order
  std::optional<std::vector<OrphanedMeanings>> orphans;  // dictionary id order

  // Sound: SQLite finds the file intact, the installer's three tables are
  // there, and every meaning row belongs to a dictionary. A dictionary
  // without meanings is no fault: a package without entries installs one.
  bool Sound() const { return problems.empty() && orphans && orphans->empty(); }
};

// Checks the database in one read transaction: SQLite's integrity check,
// the rows of each of the installer's tables, of each dictionary, and the
// meaning rows that belong to no dictionary. A read that fails for the file
// (a damaged page, one that fails its authentication) is a problem in the
// result, not raised.
// Raises Error for a lock held too long (IsBusy) and when memory runs out.
DatabaseCheck CheckDatabase(AppDatabase& db);

// A stored value as a package would carry it.
struct StoredText {
  enum class Kind { kNull, kText, kOther };  // kOther: integer, real, blob
  Kind kind = Kind::kNull;
  std::string utf8;  // its text as SQLite gives it; not checked to be UTF-8
};

// One column of a dictionary row.
struct StoredColumn {
  std::string name;  // as the table declares it
  StoredText value;
  bool has_default = false;  // the column declares a DEFAULT
};

// One meaning row of a dictionary.
struct StoredMeaning {
  int64_t rowid = 0;
  StoredText meaning;
  StoredText word;
  StoredText language;
  bool wordfunction_zero = false;  // wordfunction holds the integer 0
  // A column of wordmeaning other than the installer's five holds a value.
  bool other_columns_set = false;
};

// Reads one dictionary back as it is stored, in a read transaction of its
// own that it holds until it goes, so that what it gives is one moment's
// state even while the application or an installer writes (which then waits
// for it to end, up to its own lock timeout). Used by one thread.
class DictionaryReader {
 public:
  // Begins the read transaction and reads the dictionary row that `choice`
  // names. Raises as ChooseDictionary does.
  DictionaryReader(AppDatabase& db, const DictionaryChoice& choice);
  ~DictionaryReader();  // ends the read transaction
  DictionaryReader(const DictionaryReader&) = delete;
  DictionaryReader& operator=(const DictionaryReader&) = delete;

  const DictionarySummary& summary() const { return summary_; }
  // Every column of the dictionary row but id, which the database numbers,
  // in the table's order.
  const std::vector<StoredColumn>& columns() const { return columns_; }
  // The columns of wordmeaning other than the five the installer writes.
  const std::vector<std::string>& other_meaning_columns() const {
    return other_meaning_columns_;
  }

  // The next of the dictionary's meaning rows in stored (rowid) order;
  // false after the last. Raises Error as the database's reads do.
  bool NextMeaning(StoredMeaning& meaning);

 private:
  AppDatabase& db_;
  DictionarySummary summary_;
  std::vector<StoredColumn> columns_;
  std::vector<std::string> other_meaning_columns_;
  Statement meanings_;
};

}  // namespace korvella::appdb
