// Compacting the application database in place.
#pragma once

#include <atomic>
#include <string>

namespace korvella::appdb {

// The name of the temporary file that compaction makes beside the database
// (beside the file a link leads to). SQLite removes it from the folder as
// soon as it is open, so it is never seen there; a leftover one (from a
// power cut at that moment, or from an earlier version, which kept it) is
// removed first.
inline constexpr char kCompactFileName[] = "Compact.mdb";

// Compacts the closed database at `database_path`, keyed with `password`
// (none when empty), in place through SQLite's VACUUM: the file keeps its
// identity (the link that leads to it, owner, group, mode, page size,
// auto_vacuum, user_version, application_id, journal mode, AUTOINCREMENT
// counters), and another process's open connection reads the compacted
// content afterwards. A leftover "Compact.mdb" beside `database_path` is
// deleted first. VACUUM first builds a compacted copy: for a plain database
// in a temporary "Compact.mdb" beside the database (never in the system's
// temporary folder, whose room is unknown), so that folder needs room for
// the journal and the copy, which is checked before anything is written.
// An encrypted database's pages reach no file unencrypted: its copy is kept
// in memory, which costs about the compacted database's size meanwhile.
//
// `stop`, when given, is watched throughout (from another thread): once it
// is set, compaction stops at its next look, which comes within a few
// milliseconds until the copy begins to take the database's place (then
// it runs to its end), and the database is left exactly as committed.
// Returns whether the database was compacted: false only when `stop`
// stopped it.
// Waits a few seconds for another connection's lock. On failure (including
// that lock still held) raises Error and leaves the database as it was; a
// full folder is named. A kill leaves a journal that the next open rolls
// back.
bool CompactDatabase(const std::string& database_path,
                     const std::string& password,
                     const std::atomic<bool>* stop = nullptr);

class AppDatabase;

// As CompactDatabase, for an encrypted database on the connection `database`
// that has just written to it, at `database_path`, with nothing left
// uncommitted: VACUUM finds the pages the connection read and wrote in its
// page cache, decrypted, instead of reading and decrypting each again, and
// the cache keeps each page it reads from then on for the copy's journal,
// as far as the cache reaches. The connection stays open; a failure rolls
// back whatever is open on it. REQUIRES: the database is encrypted (its
// copy stays in memory, so no temporary file is made).
bool CompactEncryptedDatabase(AppDatabase& database,
                              const std::string& database_path,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace korvella::appdb
