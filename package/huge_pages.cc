/*
 * Both kinds of advice shrink the caller's range to its whole 2 MiB blocks and pass only those to
 * madvise, one in a single call, the other block by block on a thread that the destructor stops
 * and joins.
 */
#include "package/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <system_error>

namespace korvella::package {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{1} << 21;

// The whole 2 MiB blocks of [data, data + size): [first, last), empty when
// last <= first.
struct Blocks {
  uintptr_t first;
  uintptr_t last;
};
Blocks WholeBlocks(void* data, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end rounds down: 0x201000 with size 0x1000 gives first 0x400000
  // and last 0x200000, so callers compare the two before subtracting these unsigned values.
  return {(begin + kHugePage - 1) & ~(kHugePage - 1),
          (begin + size) & ~(kHugePage - 1)};
}

}  // namespace

void AdviseHugePages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  const auto [first, last] = WholeBlocks(data, size);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

FaultInAhead::FaultInAhead(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  const Blocks blocks = WholeBlocks(data, size);
  if (blocks.last <= blocks.first) return;
  try {
    thread_ = std::thread([this, blocks] {
      for (uintptr_t block = blocks.first; block < blocks.last;
           block += kHugePage) {
        // One block a call lets a stop take effect within 2 MiB of work.
        if (stop_.load(std::memory_order_relaxed) ||
            madvise(reinterpret_cast<void*>(block), kHugePage,
                    MADV_POPULATE_WRITE) != 0) {
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the writer faults the memory in itself.
  }
#else
  (void)data;
  (void)size;
#endif
}

FaultInAhead::~FaultInAhead() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvella::package
