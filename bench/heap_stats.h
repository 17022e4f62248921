// heap_stats.h: memory as the allocator itself counts it, the one method
// used for vel_util and every peer alike.
#ifndef VEL_BENCH_HEAP_STATS_H
#define VEL_BENCH_HEAP_STATS_H

#include <malloc.h>
#include <stddef.h>

namespace vel_bench {

// Bytes of heap in use: the chunks handed out from the arenas (their
// headers included) and the blocks mapped on their own.
inline size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What one block costs in that count: its usable size and its header.
inline size_t heap_block_cost(const void *block) {
  return block == nullptr
             ? 0
             : malloc_usable_size(const_cast<void *>(block)) + sizeof(size_t);
}

}  // namespace vel_bench

#endif  // VEL_BENCH_HEAP_STATS_H
