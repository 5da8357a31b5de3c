// The memory an import may take, and the page cache it grows into.
#pragma once

#include <cstdint>

namespace korvella::importer {

// The memory the process holds now (its resident set), in bytes; 0 when the
// system does not say.
int64_t ResidentBytes();

// The peak resident set the installer is held to for a package of
// `package_bytes`: two and a half times the package (its text, decoded, may
// take twice the package, and the document model and the batches come
// beside it) and 64 MiB for the program itself (its libraries, the window,
// SQLite's own state). bench/ measures every import against it.
int64_t MemoryBudget(int64_t package_bytes);

// What the plan is made from: facts of the process and of the job, as the
// import finds them when its first batch is ordered (a test gives its own).
struct MemoryFacts {
  int64_t resident_bytes = 0;    // the process's resident set; 0: unknown
  int64_t package_bytes = 0;     // the package file's size; 0: unknown
  int64_t expected_entries = 0;  // the dictionary's, or the parse's estimate
  int64_t stored_bytes = 0;      // the database's size so far
  bool encrypted = false;        // each page read costs a decryption
};

struct PageCachePlan {
  int64_t cache_bytes = 0;  // appdb::kPageCacheBytes: the cache as opened
  bool index_order = true;  // the later batches in the indexes' order
  bool operator==(const PageCachePlan&) const = default;
};

// The plan for an import whose batches come out of the indexes' order. Such
// an import rewrites the indexes batch by batch, and every index page the
// cache keeps is one not read (and, encrypted, decrypted) again: the cache
// grows into the room that the budget leaves beside the resident set, the
// document model and what writing needs, up to a limit. Unknown facts, or a
// budget already taken, keep the cache as it opened. Writing in the
// indexes' order pays only while the indexes, with this import's entries,
// may outgrow that cache: while they fit it, document order costs less, and
// a plain database then keeps the cache as it opened.
PageCachePlan PlanPageCache(const MemoryFacts& facts);

// The page cache for compacting an encrypted database on the import's own
// connection, whose cache is `cache_bytes` now. VACUUM reads each page
// twice, for its copy and then for the copy's journal, and keeps the copy
// (about the database's size) in memory: the cache grows to hold the whole
// database where the room that the budget leaves beside the resident set
// and the copy allows, up to the same limit as the import's, once the
// import has grown it (PlanPageCache): one as it opened, or unknown facts,
// keep the cache as it is; it never shrinks.
int64_t PlanCompactionCache(const MemoryFacts& facts, int64_t cache_bytes);

}  // namespace korvella::importer
