// vel_slab_priv.h: slabs of small blocks for one owner (private, not
// installed, not exported). The dataset's nodes are carved from the slabs
// of their root, so that a tree costs a few large allocations instead of a
// few small ones per node, siblings created together lie together, and the
// whole tree goes back in one sweep.
//
// Blocks are carved in steps of 8 bytes (aligned to 8) up to kSlabMaxBlock;
// a block given back waits on the free list of its size for the next carve
// of that size. A slab goes back to the platform when the arena is
// released, or when its owner trims the arena and every byte of the slab
// waits on the free lists. Each carve is an allocation point of the seam (it
// fails where the fault-injection build says so), and in AddressSanitizer
// builds the bytes not carved, the blocks on the free lists and the released
// slabs are poisoned, so that a use after free inside a slab is still seen.
//
// A block larger than kSlabMaxBlock is an allocation of its own, kept on the
// arena's list of such blocks so that the owner can visit them before the
// release and each can still go back alone.
#ifndef VEL_SLAB_PRIV_H
#define VEL_SLAB_PRIV_H

#include <stddef.h>

#include "vel_alloc_priv.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEL_SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEL_SLAB_ASAN 1
#endif
#endif
#ifdef VEL_SLAB_ASAN
#include <sanitizer/asan_interface.h>
#endif

constexpr size_t kSlabGrain = 8;
constexpr size_t kSlabMaxBlock = 1024;

struct VelSlab;
struct VelSlabOwn;

struct VelSlabArena {
  char *cur;  // free space of the newest slab
  char *end;
  VelSlab *slabs;     // every slab (newest first, until a trim sorts them)
  size_t next_size;   // size of the next slab
  VelSlabOwn *own;    // blocks of their own, newest first
  size_t slab_bytes;  // the slabs' room for blocks, in all
  size_t free_bytes;  // the bytes of the blocks on the free lists
  size_t trim_kept;   // free_bytes that the last trim left on the lists
  void *free_blocks[kSlabMaxBlock / kSlabGrain + 1];  // by size / kSlabGrain
};

// The size a request of size bytes is carved with.
inline size_t vel_slab_round(size_t size) {
  return (size + kSlabGrain - 1) & ~(kSlabGrain - 1);
}

// An empty arena (all zero is one too).
void vel_slab_init(VelSlabArena *arena);

// A block of at least size bytes (1 to kSlabMaxBlock), not zeroed, or null
// when memory is short.
void *vel_slab_alloc(VelSlabArena *arena, size_t size);

// vel_slab_alloc for a carve that has passed its allocation point already,
// so that the inline road below counts each carve once. Builds that fail no
// carve have no such point, and the two are one.
#ifdef VEL_FAULT_INJECTION
void *vel_slab_alloc_counted(VelSlabArena *arena, size_t size);
#else
inline void *vel_slab_alloc_counted(VelSlabArena *arena, size_t size) {
  return vel_slab_alloc(arena, size);
}
#endif

// vel_slab_alloc with its common case inline, for the reader's nodes: the
// next bytes of the newest slab, when no block of the size waits on its
// free list. Every build takes this road, so that the sanitizer and the
// fault-injection builds test the carve that production makes.
inline void *vel_slab_alloc_inline(VelSlabArena *arena, size_t size) {
  if (vel_alloc_point_fails())
    return nullptr;
  size_t rounded = vel_slab_round(size);
  if (rounded - 1 < kSlabMaxBlock &&
      arena->free_blocks[rounded / kSlabGrain] == nullptr &&
      static_cast<size_t>(arena->end - arena->cur) >= rounded) {
    void *block = arena->cur;
    arena->cur += rounded;
#ifdef VEL_SLAB_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, rounded);  // the rest stays poisoned
#endif
    return block;
  }
  return vel_slab_alloc_counted(arena, size);
}

// Puts a block of this arena, carved for size bytes, on its free list.
void vel_slab_free(VelSlabArena *arena, void *block, size_t size);

// A run of blocks carved apart from the others of an arena: space taken
// from the arena's slabs in chunks, so that blocks carved one after the
// other through the run lie together even while other blocks are carved
// between them. The run's space belongs to the arena (freed blocks go to
// its free lists; released with it, after which the run must be emptied
// before it is used again). All zero is an empty run.
struct VelSlabRun {
  char *cur;
  char *end;
  size_t next_chunk;  // bytes the next chunk takes
};

// As vel_slab_alloc, with a block carved through run when no block of the
// size waits on a free list.
void *vel_slab_alloc_run(VelSlabArena *arena, VelSlabRun *run, size_t size);

// A block of its own of size bytes (any size), not zeroed, or null when
// memory is short: one allocation of the seam, like vel_malloc.
void *vel_slab_alloc_own(VelSlabArena *arena, size_t size);

// Gives back a block of this arena made by vel_slab_alloc_own.
void vel_slab_free_own(VelSlabArena *arena, void *block);

// Calls visit for every block of its own the arena still holds.
void vel_slab_each_own(VelSlabArena *arena, void (*visit)(void *block));

// Copies n bytes found at offset in a block carved from a slab, also while
// the block waits on a free list: a block given back keeps every byte but
// its first pointer's worth, which links the free list.
void vel_slab_peek(const void *block, size_t offset, void *out, size_t n);

// Returns every slab and every block of its own to the platform; the arena
// is empty again and every block carved from it is gone.
void vel_slab_release(VelSlabArena *arena);

// ---- Trimming ----
// Blocks given back wait for a carve of their size, which a dataset whose
// sizes change (values that grow, say) may never make again: the owner
// trims the arena from time to time, and the slabs whose every byte waits
// on the free lists go back to the platform. The owner first forgets every
// block it gave back (it may no longer peek at them), and calls the trim
// only when vel_slab_trim_due says so, which keeps the work of the trims in
// proportion to the bytes given back.

// The bytes the free lists must hold before a trim, beyond twice what the
// last trim left there.
constexpr size_t kSlabTrimStep = 256 * 1024;

// Whether less than half the slabs' room is in use (the rest waits on the
// free lists or has not been carved yet) and the lists have grown enough
// since the last trim to make another worth its work. Cannot fail.
inline bool vel_slab_trim_due(const VelSlabArena *arena) {
  size_t unused = arena->free_bytes + size_t(arena->end - arena->cur);
  return arena->free_bytes >= kSlabTrimStep &&
         arena->free_bytes - kSlabTrimStep >= 2 * arena->trim_kept &&
         unused > arena->slab_bytes / 2;
}

// Gives back to the platform every slab, but the newest, whose bytes all
// wait on the free lists, and takes their blocks off the lists. Cannot
// fail: it needs a table of the slabs (one allocation of the seam), without
// which it gives nothing back. Costs the blocks waiting on the lists (each
// found among the slabs by a binary search) and the slabs.
void vel_slab_trim(VelSlabArena *arena);

// The bytes of the arena's slabs, headers included (blocks of their own
// aside, which go back one by one). Cannot fail.
size_t vel_slab_held(const VelSlabArena *arena);

#endif  // VEL_SLAB_PRIV_H
