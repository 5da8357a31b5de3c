// Compacting the application database in place.
#pragma once

#include <string>

namespace korvella::appdb {

// The name of the copy that earlier versions built beside the database. A
// leftover one is still removed, so that a killed run of such a version
// leaves nothing behind for good.
inline constexpr char kCompactFileName[] = "Compact.mdb";

// Compacts the closed database at `database_path`, keyed with `password`
// (none when empty), in place through SQLite's VACUUM: the file keeps its
// identity (the link that leads to it, owner, group, mode, page size,
// auto_vacuum, user_version, application_id, journal mode, AUTOINCREMENT
// counters), and another process's open connection reads the compacted
// content afterwards. A leftover "Compact.mdb" beside `database_path` is
// deleted first. An encrypted database's pages reach no file unencrypted:
// VACUUM's temporary copy is kept in memory, which costs about the
// compacted database's size for the duration; a plain database's copy is a
// temporary file.
// Waits a few seconds for another connection's lock. On failure (including
// that lock still held) raises Error and leaves the database as it was; a
// kill leaves a journal that the next open rolls back.
void CompactDatabase(const std::string& database_path,
                     const std::string& password);

}  // namespace korvella::appdb
