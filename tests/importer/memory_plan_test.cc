#include "importer/memory_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvella::importer {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kOpened = 32 * kMiB;  // the cache as the database opens it

TEST(MemoryPlanTest, TheBudgetIsTwoAndAHalfPackagesAnd64MiB) {
  EXPECT_EQ(MemoryBudget(0), 64 * kMiB);
  EXPECT_EQ(MemoryBudget(100 * kMiB), 314 * kMiB);
  EXPECT_EQ(MemoryBudget(483'000'000), 1'207'500'000 + 64 * kMiB);
}

// The page cache grows into three quarters of the room the budget leaves
// beside the resident set, 16 bytes an entry of the document model and
// 48 MiB for writing, within 32 MiB and 256 MiB; the later batches keep to
// the indexes' order only while the database so far and 96 bytes an entry
// may outgrow that cache; in document order only an encrypted database
// keeps the larger cache.
TEST(MemoryPlanTest, TheCacheGrowsIntoTheRoomTheBudgetLeaves) {
  struct Case {
    const char* what;
    MemoryFacts facts;
    PageCachePlan plan;
  };
  const Case cases[] = {
      {"the resident set unknown",
       {0, 200 * kMiB, 1'000'000, 10 * kMiB},
       {kOpened, true}},  // 10 MiB + 96 MB > 32 MiB
      {"the package's size unknown",
       {250 * kMiB, 0, 100'000, 1 * kMiB},
       {kOpened, false}},  // 1 MiB + 9.6 MB fit 32 MiB
      {"a budget already taken",
       {300 * kMiB, 100 * kMiB, 1'000'000, 0},
       {kOpened, true}},  // 314 - 300 - 48 MiB - 16 MB: no room
      {"room for less than the opened cache",
       {230 * kMiB, 100 * kMiB, 100'000, 0},
       {kOpened, false}},  // (314 - 230 - 48 MiB - 1.6 MB) * 3/4 < 32 MiB
      {"room for more, in document order: plain",
       {250 * kMiB, 200 * kMiB, 1'000'000, 10 * kMiB},
       {kOpened, false}},
      {"room for more, in document order: encrypted",
       {250 * kMiB, 200 * kMiB, 1'000'000, 10 * kMiB, true},
       {197'190'912, false}},  // (564 - 250 - 48 MiB - 16 MB) * 3/4
      {"room for more, and indexes that outgrow it",
       {250 * kMiB, 200 * kMiB, 1'000'000, 100 * kMiB},
       {197'190'912, true}},  // 100 MiB + 96 MB > 188 MiB
      {"room beyond the largest cache",
       {200 * kMiB, 400 * kMiB, 3'000'000, 50 * kMiB},
       {256 * kMiB, true}},  // 50 MiB + 288 MB > 256 MiB
      {"the largest cache, and indexes that fit it: plain",
       {200 * kMiB, 400 * kMiB, 1'000'000, 0},
       {kOpened, false}},
      {"the largest cache, and indexes that fit it: encrypted",
       {200 * kMiB, 400 * kMiB, 1'000'000, 0, true},
       {256 * kMiB, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PageCachePlan plan = PlanPageCache(c.facts);
    EXPECT_EQ(plan.cache_bytes, c.plan.cache_bytes);
    EXPECT_EQ(plan.index_order, c.plan.index_order);
  }
}

// Compacting an encrypted database on the import's connection, a cache the
// import grew grows on to hold the database and its pages' headers (a
// quarter more) where three quarters of the room beside the resident set,
// the in-memory copy and 48 MiB allow, up to 256 MiB, and never shrinks.
TEST(MemoryPlanTest, CompactionsCacheHoldsTheDatabaseWhereTheRoomAllows) {
  struct Case {
    const char* what;
    MemoryFacts facts;
    int64_t cache;  // as it is
    int64_t planned;
  };
  constexpr int64_t kGrown = 64 * kMiB;
  const Case cases[] = {
      {"the resident set unknown",
       {0, 200 * kMiB, 0, 100 * kMiB},
       kGrown,
       kGrown},
      {"a cache the import left as it opened",
       {100 * kMiB, 200 * kMiB, 0, 100 * kMiB},
       kOpened,
       kOpened},
      {"room for the whole database",
       {100 * kMiB, 200 * kMiB, 0, 100 * kMiB},
       kGrown,
       125 * kMiB},
      {"room for part of it",  // (564 - 200 - 200 - 48 MiB) * 3/4 more
       {200 * kMiB, 200 * kMiB, 0, 200 * kMiB},
       kGrown,
       kGrown + 91'226'112},
      {"no room", {400 * kMiB, 200 * kMiB, 0, 150 * kMiB}, kGrown, kGrown},
      {"a cache larger already",
       {100 * kMiB, 200 * kMiB, 0, 10 * kMiB},
       200 * kMiB,
       200 * kMiB},
      {"a database beyond the largest cache",
       {100 * kMiB, 2000 * kMiB, 0, 1000 * kMiB},
       kGrown,
       256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PlanCompactionCache(c.facts, c.cache), c.planned);
  }
}

}  // namespace
}  // namespace korvella::importer
