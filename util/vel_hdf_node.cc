// vel_hdf_node.cc: the life of a node's block: the root's block and its
// arena, the held list's growth, freeing a node and destroying a dataset,
// and the check of this private state that the tests run. Calls only the
// slabs, the hash table and the allocation seam; the vocabulary is in
// HACKING.md.
#include "vel_hdf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__) && defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define VEL_HAVE_GETRANDOM 1
#endif
#endif

#include <atomic>

#include "vel_hdf_core_priv.h"

namespace hdf_core {

namespace {

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// Drawn once, by whichever thread needs it first; never 0 once drawn.
std::atomic<uint64_t> process_secret{0};
std::atomic<uint64_t> keys_drawn{0};

uint64_t secret() {
  uint64_t known = process_secret.load(std::memory_order_acquire);
  if (known != 0)
    return known;
  uint64_t fresh = 0;
#ifdef VEL_HAVE_GETRANDOM
  if (getrandom(&fresh, sizeof fresh, GRND_NONBLOCK) != sizeof fresh)
    fresh = 0;
#endif
  if (fresh == 0) {
    // No entropy to be had: the clock, the process and where things lie.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fresh = mix64(uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 30) ^
                  (uint64_t(getpid()) << 48) ^
                  uint64_t(reinterpret_cast<uintptr_t>(&now)) ^
                  (uint64_t(reinterpret_cast<uintptr_t>(&fresh)) << 12));
  }
  fresh |= 1;
  if (!process_secret.compare_exchange_strong(known, fresh,
                                              std::memory_order_acq_rel))
    return known;  // another thread's, drawn first
  return fresh;
}

}  // namespace

IndexKey draw_index_key() {
  uint64_t s = secret();
  uint64_t n = keys_drawn.fetch_add(1, std::memory_order_relaxed);
  uint64_t seed = mix64(s ^ mix64(n + 0x9E3779B97F4A7C15u));
  return IndexKey{seed, mix64(seed ^ s) | (uint64_t(1) << 63) | 1};
}

#ifdef VEL_INTERNAL_CHECKS
void assert_failed(const char *what, const char *file, int line) {
  fprintf(stderr, "%s:%d: dataset invariant broken: %s\n", file, line, what);
  abort();
}
#endif

// Whether an entry of the held list counts: its node is in use and held.
// Clears the held bit, so that a later entry of the same node does not.
static bool take_entry(HDF *node) {
  uint32_t tag = peek_tag(node);
  if ((tag & kTagHeld) == 0)
    return false;
  set_block_tag(node, tag & ~kTagHeld);
  return true;
}

// Drops the held entries that no longer count (blocks given back, a second
// entry of a node): no entry then points at a block given back.
static size_t drop_held(RootBlock *root) {
  size_t kept = 0;
  for (size_t i = 0; i < root->held_count; ++i)
    if (take_entry(root->held[i]))
      root->held[kept++] = root->held[i];
  for (size_t i = 0; i < kept; ++i)
    set_block_tag(root->held[i], block_tag(root->held[i]) | kTagHeld);
  root->held_count = kept;
  return kept;
}

// Makes room for n more held entries when there is not, first dropping the
// entries that no longer count. The list grows once more than half of it is
// still in use, so that the drops cost a constant per entry added. False
// when memory is short. Out of line: hold, which calls it rarely, stays
// small.
__attribute__((noinline)) bool grow_held(RootBlock *root, size_t n) {
  size_t kept = drop_held(root);
  if (root->held_cap - kept >= n && kept <= root->held_cap / 2)
    return true;
  size_t cap = root->held_cap * 2 > kept + n ? root->held_cap * 2 : kept + n;
  if (cap > SIZE_MAX / sizeof(HDF *))
    return false;
  HDF **grown = static_cast<HDF **>(vel_malloc(cap * sizeof(HDF *)));
  if (grown == nullptr)
    return false;
  memcpy(grown, root->held, kept * sizeof(HDF *));
  if (root->held != root->held_inline)
    vel_free(root->held);
  root->held = grown;
  root->held_cap = cap;
  return true;
}

// Puts a carved node on its root's held list once; the root and blocks of
// their own need no entry (the root is freed as such, blocks of their own
// are visited through the arena).
void hold(HDF *node) {
  if (is_root_block(node))
    return;
  uint32_t tag = block_tag(node);
  if ((tag & kTagGrains) == 0 || (tag & kTagHeld) != 0)
    return;
  RootBlock *root = root_block(node);
  // Every call that may hold a node makes room first (reserve_held), so
  // that holding it cannot fail.
  VEL_HDF_ASSERT(root->held_count < root->held_cap,
                 "a node was held without room made for it");
  if (root->held_count == root->held_cap && !reserve_held(root, 1)) {
    root->walk_on_release = true;  // release walks the tree instead
    return;
  }
  root->held[root->held_count++] = node;
  set_block_tag(node, tag | kTagHeld);
}

// What a node holds outside its block.
void free_parts(HDF *node) {
  if (node->owns_value && !value_in_block(node))
    vel_free(node->value);
  if (node->attrs != nullptr)
    _dealloc_hdf_attr(&node->attrs);
  if (node->hash != nullptr)
    ve_hash_destroy(&node->hash);
}

static void free_parts_of_block(void *block) {
  free_parts(static_cast<HDF *>(block));
}

void free_block(HDF *node) {
  if (is_root_block(node)) {
    RootBlock *root = reinterpret_cast<RootBlock *>(node);
    vel_free(node->name);
    free_locations(root);
    if (root->held != root->held_inline)
      vel_free(root->held);
    vel_slab_release(&root->arena);
    vel_free(root);
    return;
  }
  uint32_t tag = block_tag(node);
  if ((tag & (kTagLocated | kTagLocSlot)) == kTagLocated)
    unlocate(node);
  uint32_t grains = tag & kTagGrains;
  if (grains == 0) {
    vel_slab_free_own(arena_of(node->top), node);
    return;
  }
  set_block_tag(node, tag & ~kTagHeld);  // its entry no longer counts
  vel_slab_free(arena_of(node->top), node, grains * kSlabGrain);
}

void free_node(HDF *node) {
  free_parts(node);
  free_block(node);
}

void trim_arena(HDF *node) {
  RootBlock *root = root_block(node);
  if (!vel_slab_trim_due(&root->arena))
    return;
  // A slab that goes back may hold blocks that held entries point at.
  drop_held(root);
  vel_slab_trim(&root->arena);
}

// A value that does not go into the node's block, held as own says. False
// when the copy cannot be made.
bool give_value(HDF *node, const char *value, HdfOwn own) {
  if (value != nullptr && own == HdfOwn::kCopy) {
    node->value = vel_strdup(value);
    if (node->value == nullptr)
      return false;
    node->owns_value = 1;
  } else if (value != nullptr) {
    node->value = const_cast<char *>(value);
    node->owns_value = own == HdfOwn::kTake ? 1 : 0;
  }
  return true;
}

// The root: a block holding the record and the arena of its dataset; a
// name is a block of its own.
HDF *alloc_root(const char *name, size_t len) {
  RootBlock *block = static_cast<RootBlock *>(vel_malloc(sizeof(RootBlock)));
  if (block == nullptr)
    return nullptr;
  memset(block, 0, offsetof(RootBlock, arena));  // the record and its tag
  vel_slab_init(&block->arena);
  memset(&block->bare, 0, sizeof block->bare);
  block->held = block->held_inline;
  block->held_count = 0;
  block->held_cap = kHeldInline;
  block->walk_on_release = false;
  block->shape = 0;
  memset(block->link_memos, 0, sizeof block->link_memos);
  block->index_key = IndexKey{0, 0};  // drawn when an index needs it
  block->chain_passed = 0;
  block->locations = nullptr;
  block->recording = nullptr;
  if (name != nullptr) {
    block->node.name = vel_strndup(name, len);
    if (block->node.name == nullptr) {
      vel_free(block);
      return nullptr;
    }
    block->node.name_len = static_cast<int>(len);
  }
  return &block->node;
}

}  // namespace hdf_core

using namespace hdf_core;

namespace {

// Frees what the nodes below the root hold outside their blocks, through
// the held list and the blocks of their own; the blocks go with the slabs.
void release_parts(RootBlock *root) {
  for (size_t i = 0; i < root->held_count; ++i)
    if (take_entry(root->held[i]))
      free_parts(root->held[i]);
  vel_slab_each_own(&root->arena, free_parts_of_block);
}

}  // namespace

VELERR *_alloc_hdf(HDF **hdf, const char *name, size_t len, const char *value,
                   int dup, int take, HDF *top) {
  HdfOwn own = dup ? HdfOwn::kCopy : take ? HdfOwn::kTake : HdfOwn::kBorrow;
  return alloc_hdf(
      hdf, NodeSpec{name, len, kHashUnknown, value, kLengthUnknown, own}, top);
}

// A root goes with its held list and its slabs. Any other subtree is seen
// as a binary tree (child on the left, next sibling on the right) and taken
// apart by right rotations, so that destruction needs neither recursion nor
// memory, whatever the depth or width of the tree; so is a root whose held
// list is not complete, its carved blocks going back with its slabs.
void _dealloc_hdf(HDF **hdf) {
  HDF *node = *hdf;
  HDF *root = node != nullptr && is_root_block(node) ? node : nullptr;
  if (root != nullptr && root->next == nullptr &&
      !root_block(root)->walk_on_release) {
    release_parts(root_block(root));
    free_node(root);
    *hdf = nullptr;
    return;
  }
  while (node != nullptr) {
    HDF *child = node->child;
    if (child != nullptr) {
      node->child = child->next;
      child->next = node;
      node = child;
      continue;
    }
    HDF *next = node->next;
    if (root == nullptr || node == root || (block_tag(node) & kTagGrains) == 0)
      free_node(node);
    else
      free_parts(node);
    node = next;
  }
  *hdf = nullptr;
}

void _dealloc_hdf_attr(HDF_ATTR **attr) {
  HDF_ATTR *entry = *attr;
  while (entry != nullptr) {
    HDF_ATTR *next = entry->next;
    vel_free(entry->key);
    vel_free(entry->value);
    vel_free(entry);
    entry = next;
  }
  *attr = nullptr;
}

VELERR *hdf_init(HDF **hdf) {
  VEL_REFUSE_NULL(hdf);
  *hdf = nullptr;
  VELERR *err = verr_init();
  if (err != nullptr)
    return verr_pass(err);
  HDF *root = nullptr;
  err = alloc_hdf(&root,
                  NodeSpec{nullptr, 0, kHashUnknown, nullptr, kLengthUnknown,
                           HdfOwn::kBorrow},
                  nullptr);
  if (err != nullptr)
    return verr_pass(err);
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): no error, a node
  root->top = root;
  *hdf = root;
  return nullptr;
}

void hdf_destroy(HDF **hdf) {
  if (hdf == nullptr || *hdf == nullptr || (*hdf)->top != *hdf)
    return;
  _dealloc_hdf(hdf);
}

// ---- Checks ----

const char *_hdf_check_block(const HDF *node, int *held) {
  *held = 0;
  if (is_root_block(node))
    return nullptr;  // a block of the platform's, with the arena
  HDF *n = const_cast<HDF *>(node);
  uint32_t tag = block_tag(node);
  size_t grains = tag & kTagGrains;
  bool in_block = (tag & kTagValueInBlock) != 0;
  if (node->name != nullptr &&
      (node->name != reinterpret_cast<char *>(n) + kNameOffset ||
       tag >> kTagHashShift != name_hash(node->name, size_t(node->name_len))))
    return "the name is not the block's, or not the hash in its tag";
  if (in_block != (node->value != nullptr && node->value == block_value(n)))
    return "the value-in-block bit disagrees with where the value is";
  if (in_block && !node->owns_value)
    return "a value in the node's block is not owned";
  size_t need = kNameOffset +
                (node->name != nullptr ? size_t(node->name_len) + 1 : 0) +
                (in_block ? strlen(node->value) + 1 : 0);
  if ((tag & kTagLocSlot) != 0)
    need = vel_slab_round(need) + sizeof(LocSlot);
  if (grains == 0
          ? in_block && need <= kSlabMaxBlock
          : grains * kSlabGrain < vel_slab_round(need) ||
                (in_block && grains * kSlabGrain != vel_slab_round(need)))
    return "the tag's size is not the block's";
  *held = (tag & kTagHeld) != 0;
  bool parts = (node->owns_value && !in_block) || node->attrs != nullptr ||
               node->hash != nullptr;
  if (grains != 0 && parts && !*held)
    return "a carved node with parts outside its block is not held";
  if (grains == 0 && *held)
    return "a block of its own is on the held list";
  if (grains == 0 && (tag & kTagLocSlot) != 0)
    return "a block of its own has a location slot";
  return nullptr;
}

const char *_hdf_check_held(HDF *root, size_t held_nodes) {
  if (root == nullptr || !is_root_block(root))
    return "not a root";
  RootBlock *block = root_block(root);
  if (block->walk_on_release)
    return "a node could not be put on the held list";
  if (block->held_count > block->held_cap)
    return "the held list holds more entries than its room";
  // Each live held node counted once, however many entries it has: marked
  // in a bit of its tag that no block uses otherwise, the marks then taken
  // away. Entries whose blocks were given back are only peeked at.
  constexpr uint32_t kTagCounted = 1u << 10;
  static_assert((kTagCounted & (kTagGrains | kTagValueInBlock | kTagHeld |
                                (~0u << kTagHashShift))) == 0,
                "the mark is a bit of its own");
  size_t counted = 0;
  for (size_t i = 0; i < block->held_count; ++i) {
    HDF *node = block->held[i];
    uint32_t tag = peek_tag(node);
    if ((tag & kTagHeld) != 0 && (tag & kTagCounted) == 0) {
      set_block_tag(node, tag | kTagCounted);
      ++counted;
    }
  }
  for (size_t i = 0; i < block->held_count; ++i) {
    HDF *node = block->held[i];
    uint32_t tag = peek_tag(node);
    if ((tag & kTagCounted) != 0)
      set_block_tag(node, tag & ~kTagCounted);
  }
  return counted == held_nodes ? nullptr
                               : "the held list and the held nodes disagree";
}
