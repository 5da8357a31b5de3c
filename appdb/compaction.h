// Compacting the application database in place.
#pragma once

#include <string>

namespace korvella::appdb {

inline constexpr char kCompactFileName[] = "Compact.mdb";

// Rebuilds the closed database at `database_path` into "Compact.mdb" in the
// same folder (a leftover one is deleted first), keyed with `password` (none
// when empty), checks the copy and renames it over the database in one atomic
// step. On success no "Compact.mdb" remains. On failure raises Error and
// leaves the database file as it was.
void CompactDatabase(const std::string& database_path,
                     const std::string& password);

}  // namespace korvella::appdb
