#include "vel_slab_priv.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>

#include "vel_alloc_priv.h"

#ifdef VEL_SLAB_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct VelSlab {
  VelSlab *next;
  size_t size;  // bytes after the header
};

// Aligned as the platform's allocations are, on 32-bit targets too.
struct alignas(16) VelSlabOwn {
  VelSlabOwn *next;
  VelSlabOwn *prev;
};

namespace {

// Small first, so that a small dataset stays small; large later, so that a
// large one costs few allocations.
constexpr size_t kFirstSlab = 4096 - sizeof(VelSlab) - 16;
constexpr size_t kLargestSlab = (size_t(1) << 20) - sizeof(VelSlab) - 16;

static_assert(sizeof(VelSlab) % kSlabGrain == 0, "slab data stays aligned");
static_assert(kFirstSlab >= kSlabMaxBlock, "every slab holds any block");
static_assert(sizeof(VelSlabOwn) % 16 == 0, "own blocks stay aligned");

// The link of a block on a free list, read and written through the poison.
void *next_free(void *block) {
  void *next;
  UNPOISON(block, sizeof(void *));
  memcpy(&next, block, sizeof(void *));
  POISON(block, sizeof(void *));
  return next;
}

void set_next_free(void *block, void *next) {
  UNPOISON(block, sizeof(void *));
  memcpy(block, &next, sizeof(void *));
  POISON(block, sizeof(void *));
}

void push_free(VelSlabArena *arena, void *block, size_t size) {
  void **head = &arena->free_blocks[size / kSlabGrain];
  UNPOISON(block, sizeof(void *));
  memcpy(block, head, sizeof(void *));
  *head = block;
  POISON(block, size);
  arena->free_bytes += size;
}

// A block of size bytes from its free list, or null.
void *pop_free(VelSlabArena *arena, size_t size) {
  void **head = &arena->free_blocks[size / kSlabGrain];
  void *block = *head;
  if (block != nullptr) {
    UNPOISON(block, sizeof(void *));
    memcpy(head, block, sizeof(void *));
    UNPOISON(block, size);
    arena->free_bytes -= size;
  }
  return block;
}

// Makes a new slab the current one; the rest of the old one becomes a free
// block when a block could be carved from it.
bool refill(VelSlabArena *arena) {
  size_t size = arena->next_size != 0 ? arena->next_size : kFirstSlab;
  VelSlab *slab = static_cast<VelSlab *>(vel_malloc(sizeof(VelSlab) + size));
  if (slab == nullptr)
    return false;
  size_t tail = size_t(arena->end - arena->cur);
  if (tail >= kSlabGrain)
    push_free(arena, arena->cur, tail);  // poisoned already; relinked
  slab->next = arena->slabs;
  slab->size = size;
  arena->slabs = slab;
  arena->slab_bytes += size;
  arena->cur = reinterpret_cast<char *>(slab + 1);
  arena->end = arena->cur + size;
  POISON(arena->cur, size);
  size_t grown = size * 2 + sizeof(VelSlab) + 16;
  arena->next_size = grown - sizeof(VelSlab) - 16 > kLargestSlab
                         ? kLargestSlab
                         : grown - sizeof(VelSlab) - 16;
  return true;
}

// The size, rounded into *size, checked: false when no block carves it.
bool fits_slab(size_t *size) {
  *size = vel_slab_round(*size);
  return *size != 0 && *size <= kSlabMaxBlock;
}

// The first step of every carve: the seam's failure point, then the size.
// False when the carve fails.
bool may_carve(size_t *size) {
  if (vel_alloc_point_fails())
    return false;
  return fits_slab(size);
}

// A block of size bytes (rounded and checked) from its free list, else from
// the newest slab, or null.
inline void *carve(VelSlabArena *arena, size_t size) {
  if (void *block = pop_free(arena, size))
    return block;
  if (size_t(arena->end - arena->cur) < size && !refill(arena))
    return nullptr;
  void *block = arena->cur;
  arena->cur += size;
  UNPOISON(block, size);
  return block;
}

}  // namespace

void vel_slab_init(VelSlabArena *arena) { memset(arena, 0, sizeof *arena); }

void *vel_slab_alloc(VelSlabArena *arena, size_t size) {
  if (!may_carve(&size))
    return nullptr;
  return carve(arena, size);
}

#ifdef VEL_FAULT_INJECTION
void *vel_slab_alloc_counted(VelSlabArena *arena, size_t size) {
  if (!fits_slab(&size))
    return nullptr;
  return carve(arena, size);
}
#endif

namespace {

// A run's chunks start small, so that a small dataset stays small, and stay
// small enough that the unused end of a run costs little.
constexpr size_t kFirstChunk = 512;
constexpr size_t kLargestChunk = 16384;

}  // namespace

void *vel_slab_alloc_run(VelSlabArena *arena, VelSlabRun *run, size_t size) {
  if (!may_carve(&size))
    return nullptr;
  if (void *block = pop_free(arena, size))
    return block;
  if (size_t(run->end - run->cur) < size) {
    // The chunk is what the newest slab has left when that is less, so that
    // no more than a block's worth of a slab is ever left behind.
    if (size_t(arena->end - arena->cur) < size && !refill(arena))
      return nullptr;
    size_t want = run->next_chunk != 0 ? run->next_chunk : kFirstChunk;
    run->next_chunk = want * 2 > kLargestChunk ? kLargestChunk : want * 2;
    size_t left = size_t(arena->end - arena->cur);
    size_t chunk = want < size ? size : want > left ? left : want;
    size_t tail = size_t(run->end - run->cur);
    if (tail >= kSlabGrain)
      push_free(arena, run->cur, tail);  // poisoned already; relinked
    run->cur = arena->cur;               // uncarved, so still poisoned
    run->end = run->cur + chunk;
    arena->cur += chunk;
  }
  void *block = run->cur;
  run->cur += size;
  UNPOISON(block, size);
  return block;
}

void vel_slab_free(VelSlabArena *arena, void *block, size_t size) {
  push_free(arena, block, vel_slab_round(size));
}

void *vel_slab_alloc_own(VelSlabArena *arena, size_t size) {
  if (size > SIZE_MAX - sizeof(VelSlabOwn))
    return nullptr;
  VelSlabOwn *own =
      static_cast<VelSlabOwn *>(vel_malloc(sizeof(VelSlabOwn) + size));
  if (own == nullptr)
    return nullptr;
  own->prev = nullptr;
  own->next = arena->own;
  if (own->next != nullptr)
    own->next->prev = own;
  arena->own = own;
  return own + 1;
}

void vel_slab_free_own(VelSlabArena *arena, void *block) {
  VelSlabOwn *own = static_cast<VelSlabOwn *>(block) - 1;
  if (own->prev != nullptr)
    own->prev->next = own->next;
  else
    arena->own = own->next;
  if (own->next != nullptr)
    own->next->prev = own->prev;
  vel_free(own);
}

void vel_slab_each_own(VelSlabArena *arena, void (*visit)(void *block)) {
  for (VelSlabOwn *own = arena->own; own != nullptr; own = own->next)
    visit(own + 1);
}

void vel_slab_peek(const void *block, size_t offset, void *out, size_t n) {
  const char *at = static_cast<const char *>(block) + offset;
#ifdef VEL_SLAB_ASAN
  // A block on a free list is poisoned whole: the granules read are
  // opened for the copy and closed again.
  const char *lo =
      static_cast<const char *>(block) + (offset & ~(kSlabGrain - 1));
  size_t span = vel_slab_round(size_t(at + n - lo));
  bool closed =
      __asan_region_is_poisoned(const_cast<char *>(lo), span) != nullptr;
  if (closed)
    UNPOISON(lo, span);
  memcpy(out, at, n);
  if (closed)
    POISON(lo, span);
#else
  memcpy(out, at, n);
#endif
}

void vel_slab_trim(VelSlabArena *arena) {
  arena->trim_kept = arena->free_bytes;
  size_t count = 0;
  for (VelSlab *slab = arena->slabs; slab != nullptr; slab = slab->next)
    ++count;
  if (count < 2)
    return;  // the newest slab never goes
  // The slabs by address, and the bytes of each on the free lists. Without
  // the memory for this table the slabs stay until the next trim.
  struct Entry {
    const char *begin;
    size_t size;
    size_t free;
  };
  Entry *slabs = static_cast<Entry *>(vel_malloc(count * sizeof(Entry)));
  if (slabs == nullptr)
    return;
  Entry *end = slabs;
  for (VelSlab *slab = arena->slabs; slab != nullptr; slab = slab->next)
    *end++ = Entry{reinterpret_cast<const char *>(slab + 1), slab->size, 0};
  std::sort(slabs, end, [](const Entry &a, const Entry &b) {
    return std::less<const char *>()(a.begin, b.begin);
  });
  auto slab_of = [slabs, end](const void *block) -> Entry & {
    const char *at = static_cast<const char *>(block);
    return *(std::upper_bound(slabs, end, at,
                              [](const char *p, const Entry &e) {
                                return std::less<const char *>()(p, e.begin);
                              }) -
             1);
  };
  constexpr size_t kLists = kSlabMaxBlock / kSlabGrain + 1;
  for (size_t c = 1; c < kLists; ++c)
    for (void *b = arena->free_blocks[c]; b != nullptr; b = next_free(b))
      slab_of(b).free += c * kSlabGrain;
  // The newest slab, which the arena carves from, never goes (its room
  // ends where the arena's does).
  const char *newest_end = arena->end;
  auto goes = [newest_end](const Entry &e) {
    return e.free == e.size && e.begin + e.size != newest_end;
  };
  if (std::none_of(slabs, end, goes)) {
    vel_free(slabs);
    return;
  }
  for (size_t c = 1; c < kLists; ++c) {
    void *prev = nullptr;
    for (void *b = arena->free_blocks[c]; b != nullptr;) {
      void *next = next_free(b);
      if (!goes(slab_of(b))) {
        prev = b;
      } else {
        arena->free_bytes -= c * kSlabGrain;
        if (prev == nullptr)
          arena->free_blocks[c] = next;
        else
          set_next_free(prev, next);
      }
      b = next;
    }
  }
  arena->trim_kept = arena->free_bytes;
  VelSlab **link = &arena->slabs;
  while (VelSlab *slab = *link) {
    if (!goes(slab_of(slab + 1))) {
      link = &slab->next;
      continue;
    }
    *link = slab->next;
    arena->slab_bytes -= slab->size;
    UNPOISON(slab + 1, slab->size);
    vel_free(slab);
  }
  vel_free(slabs);
}

size_t vel_slab_held(const VelSlabArena *arena) {
  size_t held = 0;
  for (const VelSlab *slab = arena->slabs; slab != nullptr; slab = slab->next)
    held += sizeof(VelSlab) + slab->size;
  return held;
}

void vel_slab_release(VelSlabArena *arena) {
  for (VelSlabOwn *own = arena->own; own != nullptr;) {
    VelSlabOwn *next = own->next;
    vel_free(own);
    own = next;
  }
  VelSlab *slab = arena->slabs;
  while (slab != nullptr) {
    VelSlab *next = slab->next;
    UNPOISON(slab + 1, slab->size);
    vel_free(slab);
    slab = next;
  }
  vel_slab_init(arena);
}
