#include "importer/memory_plan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "appdb/app_database.h"
#include "package/dictionary_document.h"

namespace korvella::importer {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The program's own share of the budget.
constexpr int64_t kProgramBytes = 64 * kMiB;

// What the import needs beside its text and the document model while it
// writes: two batches of words (EntryReader::kBatchEntries at about 30
// bytes an entry each), the page cache's own bookkeeping and a margin.
constexpr int64_t kWritingBytes = 48 * kMiB;

// A page in the cache costs about a seventh more than its own size, and the
// room is a rough estimate: the cache takes three quarters of it.
int64_t CacheShareOf(int64_t room) { return room / 4 * 3; }

// Beyond this a larger cache was measured to gain nothing: with a 640 MiB
// limit a 3,000,000-entry import in random order ran slower.
constexpr int64_t kLargestPageCacheBytes = 256 * kMiB;

// What an entry adds to the indexes on its word: its word, language and row
// number in two of them, its row number in a third, in pages that random
// inserts leave about two thirds full.
constexpr int64_t kIndexBytesPerEntry = 96;

}  // namespace

int64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const bool read = std::fscanf(statm, "%lld %lld", &size, &resident) == 2;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  return read && page > 0 ? static_cast<int64_t>(resident) * page : 0;
}

int64_t MemoryBudget(int64_t package_bytes) {
  return package_bytes / 2 * 5 + kProgramBytes;
}

PageCachePlan PlanPageCache(const MemoryFacts& facts) {
  PageCachePlan plan{appdb::kPageCacheBytes, true};
  if (facts.resident_bytes != 0 && facts.package_bytes != 0) {
    // The document model is still growing while the text is parsed.
    const int64_t model = package::DictionaryDocument::kModelBytesPerEntry *
                          facts.expected_entries;
    const int64_t room = MemoryBudget(facts.package_bytes) -
                         facts.resident_bytes - model - kWritingBytes;
    const int64_t cache = std::min(CacheShareOf(room), kLargestPageCacheBytes);
    plan.cache_bytes = std::max(cache, appdb::kPageCacheBytes);
  }
  // The whole database so far stands for the indexes' share of it.
  plan.index_order =
      facts.stored_bytes + kIndexBytesPerEntry * facts.expected_entries >
      plan.cache_bytes;
  // In document order, a plain database's pages that leave the cache come
  // back from the system's file cache for next to nothing, and a larger
  // cache costs more in fresh memory than it saves. An encrypted page costs
  // a decryption each time it is read, and the import's cache is its
  // compaction's.
  if (!plan.index_order && !facts.encrypted) {
    plan.cache_bytes = appdb::kPageCacheBytes;
  }
  return plan;
}

int64_t PlanCompactionCache(const MemoryFacts& facts, int64_t cache_bytes) {
  // A cache the import left as it opened holds little of the database: its
  // growth, all fresh memory, was measured to cost more than the pages it
  // keeps save.
  if (facts.resident_bytes == 0 || facts.package_bytes == 0 ||
      cache_bytes <= appdb::kPageCacheBytes) {
    return cache_bytes;
  }
  const int64_t room = MemoryBudget(facts.package_bytes) -
                       facts.resident_bytes - facts.stored_bytes -
                       kWritingBytes;
  // The cache counts each page's header with it: a quarter more than a
  // small page holds.
  const int64_t wanted =
      std::min({facts.stored_bytes / 4 * 5, cache_bytes + CacheShareOf(room),
                kLargestPageCacheBytes});
  return std::max(cache_bytes, wanted);
}

}  // namespace korvella::importer
