#include "vel_hdf.h"

#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ulist.h"
#include "vel_alloc_priv.h"
#include "vel_err_priv.h"
#include "vel_hdf_priv.h"
#include "vel_misc.h"
#include "vel_misc_priv.h"
#include "vel_slab_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"
#include "vel_str_priv.h"

// Frames of the store routine carry its public name, also when they come
// from the helpers below it.
constexpr const char *kSetValue = "_set_value";
constexpr const char *kAllocHdf = "_alloc_hdf";

namespace {

const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

bool is_empty(const char *path) { return path == nullptr || *path == '\0'; }

// Length of the path component starting at path, and where the next one
// starts (null after the last).
size_t component(const char *path, const char **rest) {
  const char *end = strchrnul(path, '.');
  *rest = *end == '.' ? end + 1 : nullptr;
  return static_cast<size_t>(end - path);
}

// ---- Node blocks ----
//
// A node is one block: the record, then its name and its NUL, then, when
// the node was created with a copied value, that value and its NUL. Blocks
// are carved from the slabs of the dataset's root; the root's own block
// holds the arena. A value in the block is recognised by its address and is
// never freed on its own: a new value simply no longer points there.
//
// The root also keeps the list of carved nodes that hold something outside
// their blocks (a value of their own, attributes, a level index), so that
// destroying the dataset frees those and returns the slabs without visiting
// every node. A node joins the list when it first holds such a part and
// stays until its block goes back; an entry whose block was given back (and
// perhaps carved again for another node) stays behind and is told apart by
// the held bit of the block's tag, which only the node's own entry set.
// Entries are added within calls that made room for them first
// (reserve_held), so that adding one never fails.

constexpr size_t kHeldInline = 8;

struct RootBlock {
  HDF node;  // first: the root's HDF* is the block's address
  // Aligned, so that a tag kept after the record has its room here too.
  alignas(kSlabGrain) VelSlabArena arena;
  // Nodes made without a value (those that open a block, and the parents a
  // path creates) are carved through a run of their own: the nodes of such
  // a level then lie together rather than each after the leaves below it,
  // and a scan of the level passes over neighbours.
  VelSlabRun bare;
  HDF **held;            // held_inline until more are needed
  size_t held_count;
  size_t held_cap;
  bool walk_on_release;  // an entry could not be added: release walks the tree
  HDF *held_inline[kHeldInline];
};

// How a block was made, kept in the four bytes of padding that follow
// name_len in the record (no field uses them) or, on targets whose record
// has no such padding (32-bit ones), in the block just after the record,
// the name then following the tag: the carved size in grains
// (0 for a block of its own), whether the value was copied into the block,
// whether the node is on its root's held list, and a 16-bit hash of the
// name, so that a scan compares the length and the hash, both in the
// record's first bytes, before it reaches for the name.
constexpr size_t kPadOffset = offsetof(HDF, name_len) + sizeof(int);
constexpr bool kTagInRecord =
    kPadOffset + sizeof(uint32_t) <= offsetof(HDF, value);
constexpr size_t kTagOffset = kTagInRecord ? kPadOffset : sizeof(HDF);
// The bytes of a block before its name: the record, and the tag where the
// record has no room for it.
constexpr size_t kNameOffset =
    kTagInRecord ? sizeof(HDF)
                 : (sizeof(HDF) + sizeof(uint32_t) + kSlabGrain - 1) /
                       kSlabGrain * kSlabGrain;
static_assert(kNameOffset % kSlabGrain == 0, "a name starts aligned");
static_assert(offsetof(RootBlock, arena) >= kTagOffset + sizeof(uint32_t),
              "the root's block has room for its tag");
static_assert(sizeof(void *) < 8 ||
                  (kTagInRecord && kNameOffset == sizeof(HDF) &&
                   offsetof(RootBlock, arena) == sizeof(HDF)),
              "on 64-bit targets the tag takes no byte of a block");
static_assert(kTagOffset >= sizeof(void *),
              "a block on a free list keeps its tag");
constexpr uint32_t kTagGrains = 0xFF;
constexpr uint32_t kTagValueInBlock = 1u << 8;
constexpr uint32_t kTagHeld = 1u << 9;
constexpr int kTagHashShift = 16;
static_assert(kSlabMaxBlock / kSlabGrain <= kTagGrains, "sizes fit the tag");

uint32_t block_tag(const HDF *node) {
  uint32_t tag;
  memcpy(&tag, reinterpret_cast<const char *>(node) + kTagOffset, sizeof tag);
  return tag;
}

void set_block_tag(HDF *node, uint32_t tag) {
  memcpy(reinterpret_cast<char *>(node) + kTagOffset, &tag, sizeof tag);
}

// The tag of a carved block that may have been given back.
uint32_t peek_tag(const HDF *node) {
  uint32_t tag;
  vel_slab_peek(node, kTagOffset, &tag, sizeof tag);
  return tag;
}

// The root's block is made without a top (hdf_init then points it at
// itself); its name and value, if any, are blocks of their own.
bool is_root_block(const HDF *node) {
  return node->top == nullptr || node->top == node;
}

RootBlock *root_block(HDF *node) {
  return reinterpret_cast<RootBlock *>(is_root_block(node) ? node : node->top);
}

VelSlabArena *arena_of(HDF *root) {
  return &reinterpret_cast<RootBlock *>(root)->arena;
}

char *block_value(HDF *node) {
  return reinterpret_cast<char *>(node) + kNameOffset +
         (node->name != nullptr ? size_t(node->name_len) + 1 : 0);
}

bool value_in_block(HDF *node) {
  return (block_tag(node) & kTagValueInBlock) != 0 &&
         node->value == block_value(node);
}

// Lets go of the node's value: freed when it is the node's own heap block,
// left in place when it lies in the node's block.
void drop_value(HDF *node) {
  if (value_in_block(node))
    set_block_tag(node, block_tag(node) & ~kTagValueInBlock);
  else if (node->owns_value)
    vel_free(node->value);
}

// Whether an entry of the held list counts: its node is in use and held.
// Clears the held bit, so that a later entry of the same node does not.
bool take_entry(HDF *node) {
  uint32_t tag = peek_tag(node);
  if ((tag & kTagHeld) == 0)
    return false;
  set_block_tag(node, tag & ~kTagHeld);
  return true;
}

// Makes room for n more held entries when there is not, first dropping the
// entries that no longer count (blocks given back, a second entry of a
// node). The list grows once more than half of it is still in use, so that
// the drops cost a constant per entry added. False when memory is short.
bool grow_held(RootBlock *root, size_t n) {
  size_t kept = 0;
  for (size_t i = 0; i < root->held_count; ++i)
    if (take_entry(root->held[i]))
      root->held[kept++] = root->held[i];
  for (size_t i = 0; i < kept; ++i)
    set_block_tag(root->held[i], block_tag(root->held[i]) | kTagHeld);
  root->held_count = kept;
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

inline bool reserve_held(RootBlock *root, size_t n) {
  return root->held_cap - root->held_count >= n || grow_held(root, n);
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
  if (root->held_count == root->held_cap && !reserve_held(root, 1)) {
    root->walk_on_release = true;  // only if a call forgot to make room
    return;
  }
  root->held[root->held_count++] = node;
  set_block_tag(node, tag | kTagHeld);
}

// Holds the node when it has parts outside its block.
void note_parts(HDF *node) {
  if ((node->owns_value && !value_in_block(node)) || node->attrs != nullptr ||
      node->hash != nullptr)
    hold(node);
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

void free_parts_of_block(void *block) { free_parts(static_cast<HDF *>(block)); }

void free_block(HDF *node) {
  if (is_root_block(node)) {
    RootBlock *root = reinterpret_cast<RootBlock *>(node);
    vel_free(node->name);
    if (root->held != root->held_inline)
      vel_free(root->held);
    vel_slab_release(&root->arena);
    vel_free(root);
    return;
  }
  uint32_t tag = block_tag(node);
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

// Frees what the nodes below the root hold outside their blocks, through
// the held list and the blocks of their own; the blocks go with the slabs.
void release_parts(RootBlock *root) {
  for (size_t i = 0; i < root->held_count; ++i)
    if (take_entry(root->held[i]))
      free_parts(root->held[i]);
  vel_slab_each_own(&root->arena, free_parts_of_block);
}

// The 16 bits of a name that a node keeps in its tag: cheap, computed once
// per component of a path and once per node made. The name's whole eight-byte
// words, then the bytes after them (none: zero), are folded in by a multiply
// each, so that a path's component is hashed in the same pass over its words
// that finds where it ends (measure, below).
constexpr uint64_t kNameSeed = 0x9E3779B97F4A7C15u;

inline uint64_t name_step(uint64_t h, uint64_t word) {
  return (h ^ word) * 0xFF51AFD7ED558CCDu;
}

uint32_t name_hash(const char *name, size_t len) {
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  uint64_t h = kNameSeed;
  for (; len >= 8; len -= 8, p += 8)
    h = name_step(h, vel_load_le64(p));
  h = name_step(h, len == 0 ? 0 : vel_load_le_part(p, len));
  return static_cast<uint32_t>(h >> 48);
}

// Whether the len bytes at a and b are the same. Names are short, and for
// them two overlapping loads from each side cost less than a call.
__attribute__((always_inline)) inline bool same_bytes(const char *a,
                                                      const char *b,
                                                      size_t len) {
  if (len > 16)
    return memcmp(a, b, len) == 0;
  if (len >= 8) {
    uint64_t a0, b0, a1, b1;
    memcpy(&a0, a, 8);
    memcpy(&b0, b, 8);
    memcpy(&a1, a + len - 8, 8);
    memcpy(&b1, b + len - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (len >= 4) {
    uint32_t a0, b0, a1, b1;
    memcpy(&a0, a, 4);
    memcpy(&b0, b, 4);
    memcpy(&a1, a + len - 4, 4);
    memcpy(&b1, b + len - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return len == 0 || (a[0] == b[0] && a[len / 2] == b[len / 2] &&
                      a[len - 1] == b[len - 1]);
}

// The bytes of word that are '.', as the top bit of each; exact up to the
// lowest one, which is all that is read of it.
inline uint64_t dot_bytes(uint64_t word) {
  uint64_t x = word ^ 0x2E2E2E2E2E2E2E2Eu;
  return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

// How a path is hashed for the level it is looked up in.
enum class Hashed { kName, kCrc };

// The length of the component at comp, which ends at the next '.' or at
// end, found in one pass over eight-byte words that also folds them into the
// hash the level needs: name_hash for a scan, ve_crc for the level index.
// Reads nothing outside [path, end): the last bytes come from the path's
// last eight, which may begin before comp.
template <Hashed kind>
__attribute__((always_inline)) inline size_t measure(const char *comp,
                                                     const char *path,
                                                     const char *end,
                                                     uint32_t *hash) {
  uint64_t h = kind == Hashed::kCrc ? 0xFFFFFFFFu : kNameSeed;
  const char *p = comp;
  uint64_t word;
  size_t tail;  // bytes of the component in word, which holds no others
  for (;;) {
    size_t left = static_cast<size_t>(end - p);
    if (left >= 8)
      word = vel_load_le64(p);
    else if (left == 0)
      word = 0;
    else if (end - path >= 8)
      word = vel_load_le64(end - 8) >> (64 - 8 * left);
    else
      word = vel_load_le_part(reinterpret_cast<const unsigned char *>(p),
                              left);
    uint64_t dots = dot_bytes(word);
    if (dots != 0) {
      tail = size_t(__builtin_ctzll(dots)) / 8;
      word &= (dots ^ (dots - 1)) >> 8;  // the bytes below the '.'
      break;
    }
    if (left < 8) {
      tail = left;
      break;
    }
    h = kind == Hashed::kCrc ? vel_crc_word(static_cast<uint32_t>(h), word)
                             : name_step(h, word);
    p += 8;
  }
  if (kind == Hashed::kCrc)
    *hash = (tail == 0 ? static_cast<uint32_t>(h)
                       : vel_crc_part(static_cast<uint32_t>(h), word, tail)) ^
            0xFFFFFFFFu;
  else
    *hash = static_cast<uint32_t>(name_step(h, word) >> 48);
  return static_cast<size_t>(p - comp) + tail;
}

// Whether node is named comp (len bytes, whose name_hash is hash). The
// stored hash first: it rules out nearly every other sibling in one test.
inline bool name_is(const HDF *node, const char *comp, size_t len,
                    uint32_t hash) {
  return block_tag(node) >> kTagHashShift == hash &&
         static_cast<size_t>(node->name_len) == len && node->name != nullptr &&
         same_bytes(node->name, comp, len);
}

bool same_key(const char *a, const char *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  return strcmp(a, b) == 0;
}

// The child named comp (len bytes, whose ve_crc is crc) in the level index:
// along the chain the stored hash and the length before the bytes.
inline HDF *index_find(const VE_HASH *index, const char *comp, size_t len,
                       uint32_t crc) {
  for (const VE_HASHNODE *e = index->buckets[crc & (index->bucket_count - 1)];
       e != nullptr; e = e->next) {
    const HDF *c = static_cast<const HDF *>(e->key);
    if (e->hash_value == crc && static_cast<size_t>(c->name_len) == len &&
        same_bytes(c->name, comp, len))
      return static_cast<HDF *>(e->value);
  }
  return nullptr;
}

// The level index's own look-up: one hash of the component, then the chain.
HDF *index_lookup(HDF *parent, const char *comp, size_t len) {
  if (len > INT_MAX)
    return nullptr;
  uint32_t crc = ve_crc(reinterpret_cast<const unsigned char *>(comp),
                        static_cast<unsigned int>(len));
  return index_find(parent->hash, comp, len, crc);
}

// The first of the siblings from c on named comp (whose name_hash is hash).
inline HDF *scan_find(HDF *c, const char *comp, size_t len, uint32_t hash) {
  for (; c != nullptr; c = c->next)
    if (name_is(c, comp, len, hash))
      return c;
  return nullptr;
}

// ---- Resolution ----

int walk(HDF *hdf, const char *name, HDF **node, int depth, int *left);
// A value length, or a name hash, that is not known yet.
constexpr size_t kLengthUnknown = SIZE_MAX;
constexpr uint32_t kHashUnknown = UINT32_MAX;
inline VELERR *alloc_hdf(HDF **hdf, const char *name, size_t len,
                         const char *value, HdfOwn own, HDF *top,
                         size_t value_len = kLengthUnknown,
                         uint32_t hash = kHashUnknown);

// The node that the link resolves to, or -1: past the nesting bound, which
// every cycle of links reaches, and once the resolution as a whole has
// followed its budget of links (*left), which bounds the work of links whose
// targets lead through further links, each of them more than once.
int resolve_link(HDF *link, HDF **target, int depth, int *left) {
  *target = nullptr;
  if (depth >= kHdfLinkDepth || *left <= 0)
    return -1;
  --*left;
  return walk(link->top, link->value, target, depth + 1, left);
}

int walk(HDF *hdf, const char *name, HDF **node, int depth, int *left) {
  *node = nullptr;
  if (hdf == nullptr)
    return -1;
  if (is_empty(name)) {
    *node = hdf;
    return 0;
  }
  HDF *parent = hdf;
  if (hdf->is_link && resolve_link(hdf, &parent, depth, left) != 0)
    return -1;
  const char *end = name + strlen(name);
  const char *comp = name;
  for (;;) {
    uint32_t hash;
    size_t len;
    HDF *found = nullptr;
    if (parent->hash != nullptr) {
      len = measure<Hashed::kCrc>(comp, name, end, &hash);
      if (len != 0)
        found = index_find(parent->hash, comp, len, hash);
    } else {
      len = measure<Hashed::kName>(comp, name, end, &hash);
      if (len != 0)
        found = scan_find(parent->child, comp, len, hash);
    }
    if (found == nullptr)
      return -1;
    comp += len;
    if (comp == end) {
      if (found->is_link)
        return resolve_link(found, node, depth, left);
      *node = found;
      return 0;
    }
    ++comp;  // the '.'
    if (found->is_link) {
      if (resolve_link(found, &parent, depth, left) != 0)
        return -1;
    } else {
      parent = found;
    }
  }
}

// ---- Storing ----

struct Store {
  const char *value;
  HdfOwn own;
  HdfAs as;
  HDF_ATTR *attr;
  bool reached;  // attr (and a taken value) now belong to the dataset
  int links_left = kHdfLinkBudget;
  size_t value_len = kLengthUnknown;  // strlen(value), when the caller knows
  HdfPathFill *path = nullptr;  // the reader's, for the last component
  bool direct = true;  // no link followed
};

// The bit of a name in HdfLevelFill::names.
uint64_t fill_bit(uint32_t hash) { return uint64_t(1) << (hash & 63); }

// Whether fill (may be null) still describes the level of parent: if not,
// it never will again.
bool fill_holds(HdfLevelFill *fill, const HDF *parent) {
  if (fill == nullptr || !fill->known)
    return false;
  if (parent->last_child == fill->last && parent->hash == nullptr)
    return true;
  fill->known = false;
  return false;
}

// A new child of the level fill describes (when it holds) is its last.
void fill_add(HdfLevelFill *fill, bool holds, HDF *child, uint32_t hash) {
  if (!holds)
    return;
  fill->count++;
  fill->last = child;
  fill->names |= fill_bit(hash);
}

// One component (whose name_hash is hash) looked up at current for a store
// through the index or a scan, the lookup cache neither read nor written.
// *prev is the predecessor of the match, or the end of the level when there
// is none; *count the children a scan passed over.
HDF *find_for_store(HDF *current, const char *comp, size_t len,
                    uint32_t hash, HDF **prev, int *count) {
  *count = 0;
  if (current->hash != nullptr) {
    *prev = current->last_child;
    return index_lookup(current, comp, len);
  }
  HDF *before = nullptr;
  for (HDF *c = current->child; c != nullptr; c = c->next) {
    if (name_is(c, comp, len, hash)) {
      *prev = before;
      return c;
    }
    before = c;
    ++*count;
  }
  *prev = before;
  return nullptr;
}

// find_for_store through the lookup cache, which a match found otherwise
// then holds.
HDF *lookup_for_store(HDF *current, const char *comp, size_t len,
                      uint32_t hash, HDF **prev, int *count) {
  HDF *cached = current->cached_child;
  if (cached != nullptr && name_is(cached, comp, len, hash)) {
    HDF *cached_prev = current->cached_prev;
    if (cached_prev == nullptr ? current->child == cached
                               : cached_prev->next == cached) {
      *count = 0;
      *prev = cached_prev;
      return cached;
    }
  }
  HDF *found = find_for_store(current, comp, len, hash, prev, count);
  if (found != nullptr) {
    current->cached_child = found;
    current->cached_prev = *prev;
  }
  return found;
}

// The look-up of a store whose level the reader describes by fill (may be
// null), with holds = fill_holds(fill, current): when the name's bit is not
// in a fill that holds, the name is certainly not in the level, and the
// look-up would pass every child and find nothing (the cache cannot name
// one of them, and a miss writes none), so *prev and *count are what it
// would have given. cached: through the lookup cache, else without it.
inline HDF *lookup_in_fill(HDF *current, const char *comp, size_t len,
                           uint32_t hash, const HdfLevelFill *fill, bool holds,
                           bool cached, HDF **prev, int *count) {
  if (holds && (fill->names & fill_bit(hash)) == 0) {
    *prev = fill->last;
    *count = fill->count;
    return nullptr;
  }
  return cached ? lookup_for_store(current, comp, len, hash, prev, count)
                : find_for_store(current, comp, len, hash, prev, count);
}

// The value, attributes and (when set_link) link flag of a store applied to
// the node n. The new value is copied first: when that fails, n keeps all it
// had and the attribute list handed over is released.
VELERR *apply_update(HDF *n, const char *name, Store &s, bool set_link) {
  s.reached = true;
  char *value = const_cast<char *>(s.value);
  bool same = s.value == n->value;
  if (!same && value != nullptr && s.own == HdfOwn::kCopy) {
    value = vel_strdup(s.value);
    if (value == nullptr) {
      _dealloc_hdf_attr(&s.attr);
      return VEL_RAISE_AS(kSetValue, VERR_NOMEM,
                          "Unable to duplicate value %s for %s", s.value,
                          text_or_null(name));
    }
  }
  if (n->attrs == nullptr)
    n->attrs = s.attr;
  else
    _merge_attr(n->attrs, s.attr);
  s.attr = nullptr;
  if (set_link)
    n->is_link = s.as == HdfAs::kLink ? 1 : 0;
  if (!same) {
    drop_value(n);
    n->value = value;
    n->owns_value = value != nullptr && s.own != HdfOwn::kBorrow;
  }
  note_parts(n);
  return nullptr;
}

// Adds the unlinked node hn to the index of current, building the index
// first when the level has just grown past the threshold. On failure the
// index holds exactly the children it held before, or is gone.
VELERR *index_new_child(HDF *current, HDF *hn, int count) {
  if (current->hash == nullptr) {
    if (count <= kHdfIndexThreshold)
      return nullptr;
    VELERR *err = _hdf_hash_level(current);
    if (err != nullptr)
      return VEL_PASS_AS(kSetValue, err);
  }
  VELERR *err = ve_hash_insert(current->hash, hn, hn);
  if (err == nullptr)
    return nullptr;
  // A failed growth keeps the entry; the node will not be linked.
  ve_hash_remove(current->hash, hn);
  return VEL_PASS_AS(kSetValue, err);
}

// Creates the child comp (whose name_hash is hash) of current and links it
// at the end of the level. The last component gets the store's value, link
// flag and attributes. On failure nothing of the node remains.
// (Inline in the short roads, where it is most of a line's work.)
__attribute__((always_inline)) inline VELERR *new_child(
    HDF *current, const char *comp, size_t len, uint32_t hash, HDF *prev,
    int count, bool last, HDF *top, Store &s, HDF **out) {
  *out = nullptr;
  HDF *hn = nullptr;
  VELERR *err = last ? alloc_hdf(&hn, comp, len, s.value, s.own, top,
                                  s.value_len, hash)
                     : alloc_hdf(&hn, comp, len, nullptr, HdfOwn::kBorrow, top,
                                 kLengthUnknown, hash);
  if (err != nullptr)
    return VEL_PASS_AS(kSetValue, err);
  err = index_new_child(current, hn, count);
  if (err != nullptr) {
    if (s.own != HdfOwn::kCopy) {
      hn->value = nullptr;  // still the caller's
      hn->owns_value = 0;
    }
    free_node(hn);
    return err;
  }
  if (current->child == nullptr)
    current->child = hn;
  else
    prev->next = hn;
  current->last_child = hn;
  if (last) {
    hn->is_link = s.as == HdfAs::kLink ? 1 : 0;
    hn->attrs = s.attr;
    s.reached = true;
    if (hn->attrs != nullptr)
      hold(hn);
  }
  *out = hn;
  return nullptr;
}

// new_child for the general store, kept out of its loop.
__attribute__((noinline)) VELERR *create_child(HDF *current, const char *comp,
                                               size_t len, uint32_t hash,
                                               HDF *prev, int count, bool last,
                                               HDF *top, Store &s, HDF **out) {
  return new_child(current, comp, len, hash, prev, count, last, top, s, out);
}

// Room on the held list for what one store may add to it before it follows
// a link (which is a store of its own): the node stored into and a level
// that gets its index on the way. Made before the store changes anything.
// A failure names the first len bytes of name (all of it when len is
// kWholeName), which need not end there.
constexpr size_t kWholeName = SIZE_MAX;
VELERR *make_room(HDF *hdf, const char *name, size_t len = kWholeName) {
  if (reserve_held(root_block(hdf), 2))
    return nullptr;
  int shown = len < size_t(INT_MAX) ? int(len) : INT_MAX;
  return VEL_RAISE_AS(kSetValue, VERR_NOMEM,
                      "Unable to allocate memory to set %.*s", shown,
                      text_or_null(name));
}

VELERR *store(HDF *hdf, const char *name, Store &s, HDF **out_node, int depth);

// Continues a store on the target side of link: the path rest is resolved
// from the root below the link's target path (target "." rest, so that an
// empty target gives a path with an empty first component). A link made
// with no target path at all stands for the root.
VELERR *store_through(HDF *link, const char *rest, Store &s, HDF **out_node,
                      int depth, const char *name) {
  if (depth >= kHdfLinkDepth || s.links_left <= 0)
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                        "Too many links followed to set %s", name);
  --s.links_left;
  s.direct = false;
  if (link->value == nullptr) {
    if (*rest == '\0')  // "link." must not store into the root itself
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", name);
    return VEL_PASS_AS(kSetValue,
                       store(link->top, rest, s, out_node, depth + 1));
  }
  size_t head = strlen(link->value);
  size_t tail = strlen(rest);
  char *path = static_cast<char *>(vel_malloc(head + tail + 2));
  if (path == nullptr)
    return VEL_RAISE_AS(kSetValue, VERR_NOMEM, "Unable to allocate memory");
  memcpy(path, link->value, head);
  path[head] = '.';
  memcpy(path + head + 1, rest, tail + 1);
  VELERR *err = store(link->top, path, s, out_node, depth + 1);
  vel_free(path);
  return VEL_PASS_AS(kSetValue, err);
}

// The store's step at the last component, comp (len bytes, the at-th of
// name) in current: the node is created or updated there. Through the
// reader's fill when s.path is given, which it keeps up to date, and which
// learns where the store came (reached, when no link was followed). When
// found is given, an existing node is handed back there, not updated (null
// when the node was created or the store failed). (Inline in the reader's
// road for a leaf under the memo's node, where it is most of the work.)
__attribute__((always_inline)) inline VELERR *store_last(
    HDF *current, const char *comp, size_t len, int at, const char *name,
    HDF *top, Store &s, HDF **out_node, HDF **found = nullptr) {
  HdfLevelFill *fill = nullptr;
  if (s.path != nullptr) {
    if (s.direct) {
      s.path->reached = current;
      s.path->count = at;
    }
    if (s.path->parent != current) {
      s.path->parent = current;
      s.path->fill = _hdf_level_fill(current);
    }
    fill = &s.path->fill;
  }
  HDF *prev;
  int count;
  uint32_t hash = name_hash(comp, len);
  bool holds = fill_holds(fill, current);
  HDF *node = lookup_in_fill(current, comp, len, hash, fill, holds, true,
                             &prev, &count);
  if (found != nullptr)
    *found = node;
  if (node == nullptr) {
    VELERR *err = new_child(current, comp, len, hash, prev, count, true, top,
                            s, &node);
    if (err != nullptr)
      return err;
    fill_add(fill, holds, node, hash);
  } else if (found != nullptr) {
    return nullptr;
  } else {
    VELERR *err = apply_update(node, name, s, true);
    if (err != nullptr)
      return err;
  }
  if (out_node != nullptr)
    *out_node = node;
  return nullptr;
}

// The reader's memo (s.path->resume): the statement before shared the
// name's first resume_depth components, came to their nodes with no link
// followed and succeeded, and nothing else has been stored since. The walk
// of those components then meets levels that have not changed since that
// store's walk (new nodes aside, below): it changed only the level of its
// last component but one (its new or updated child, its index, its cache),
// which is none of the levels above resume in a tree without links. A
// cache that validated then validates now and is left alone; one written
// by a scan (match and its true predecessor) now validates; one written
// after an index look-up (match and last child, which never validates)
// would be written again with the same pair. So walking again would find
// the same nodes and leave every cache as it is.
// When the statement before created nodes above resume (the first of them,
// made, a child of made_at), the walk would find them and write the caches
// that their creation did not: at made_at, whose cache named another child
// (or did not validate) and still does, made and its predecessor, or made
// and the last child (made) after an index look-up; at each new node above
// resume, its one child found first by a scan. Nodes it created at resume
// or below lie on levels that this store walks itself.
// The name's first component is not empty and hdf is no link (the
// statement before began there too), so the store begins as the general
// one would after those checks: with room on the held list.
void catch_up(HdfPathFill *path) {
  HDF *level = path->catch_up_at;
  if (level == nullptr || path->catch_up_depth >= path->resume_depth)
    return;
  HDF *made = level->last_child;
  level->cached_child = made;
  level->cached_prev = level->hash != nullptr ? made : path->catch_up_prev;
  for (HDF *n = made; n != path->resume; n = n->child) {
    n->cached_child = n->child;
    n->cached_prev = nullptr;
  }
}

VELERR *store(HDF *hdf, const char *name, Store &s, HDF **out_node, int depth) {
  if (out_node != nullptr)
    *out_node = nullptr;
  if (hdf == nullptr)
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT, "Unable to set %s on NULL hdf",
                        text_or_null(name));
  HDF *current = hdf;
  const char *comp = name;
  const char *rest;
  size_t len;
  int at = 0;  // the component's position in the name
  if (s.path != nullptr && s.path->resume != nullptr) {
    VELERR *room = make_room(hdf, name);
    if (room != nullptr)
      return room;
    catch_up(s.path);
    current = s.path->resume;
    s.path->resume = nullptr;  // a link met below goes the general way
    at = s.path->resume_depth;
    comp = name + s.path->resume_at;
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", name);
  } else {
    if (is_empty(name)) {
      VELERR *err = make_room(hdf, name);
      if (err == nullptr)
        err = apply_update(hdf, name, s, false);
      if (err != nullptr)
        return err;
      if (out_node != nullptr)
        *out_node = hdf;
      return nullptr;
    }
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", name);
    if (hdf->is_link)
      return store_through(hdf, name, s, out_node, depth, name);
    VELERR *room = make_room(hdf, name);
    if (room != nullptr)
      return room;
  }
  for (;;) {
    if (rest == nullptr)
      return store_last(current, comp, len, at, name, hdf->top, s, out_node);
    HDF *prev;
    int count;
    uint32_t hash = name_hash(comp, len);
    HDF *node = lookup_for_store(current, comp, len, hash, &prev, &count);
    if (node == nullptr) {
      VELERR *err = create_child(current, comp, len, hash, prev, count, false,
                                 hdf->top, s, &node);
      if (err != nullptr)
        return err;
      if (s.path != nullptr && s.path->made_at == nullptr) {
        s.path->made_at = current;
        s.path->made_depth = at;
        s.path->made_prev = prev;
      }
    } else if (node->is_link) {
      return store_through(node, rest, s, out_node, depth, name);
    }
    if (s.path != nullptr && at < kHdfPathNodes) {
      s.path->nodes[at] = node;
      s.path->ends[at] = size_t(comp + len - name);
    }
    ++at;
    current = node;
    comp = rest;
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", name);
  }
}

}  // namespace

// ---- Nodes ----

namespace {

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

// Whether a copied value of value_len bytes fits a carved node's block
// after the record and name_bytes bytes of name.
inline bool value_fits(size_t name_bytes, size_t value_len) {
  return value_len < kSlabMaxBlock && name_bytes < kSlabMaxBlock &&
         kNameOffset + name_bytes + value_len + 1 <= kSlabMaxBlock;
}

// A node carved from the arena of top (or, when too large for a slab, a
// block of its own) holding the name and, when it fits, the copied value.
__attribute__((always_inline)) inline HDF *alloc_node(
    const char *name, size_t len, const char *value, HdfOwn own, HDF *top,
    size_t value_len, uint32_t hash, bool *value_placed) {
  bool copy = value != nullptr && own == HdfOwn::kCopy;
  size_t size = kNameOffset + (name != nullptr ? len + 1 : 0);
  if (!copy)
    value_len = 0;
  else if (value_len == kLengthUnknown)
    value_len = strlen(value);
  *value_placed = copy && value_fits(size - kNameOffset, value_len);
  if (*value_placed)
    size += value_len + 1;
  bool carved = size <= kSlabMaxBlock;
  void *block;
  if (!carved)
    block = vel_slab_alloc_own(arena_of(top), size);
  else if (value != nullptr)
    block = vel_slab_alloc_inline(arena_of(top), size);
  else
    block = vel_slab_alloc_run(arena_of(top),
                               &reinterpret_cast<RootBlock *>(top)->bare, size);
  HDF *node = static_cast<HDF *>(block);
  if (node == nullptr)
    return nullptr;
  // Copied from a blank record: compilers make this a few wide stores,
  // where a memset of the record's size may become a slow string store.
  static const HDF kBlank = {};
  memcpy(node, &kBlank, sizeof *node);
  uint32_t tag =
      carved ? static_cast<uint32_t>(vel_slab_round(size) / kSlabGrain) : 0;
  if (name != nullptr) {
    tag |= (hash != kHashUnknown ? hash : name_hash(name, len))
           << kTagHashShift;
    node->name = reinterpret_cast<char *>(node) + kNameOffset;
    vel_copy_bytes(node->name, name, len);
    node->name[len] = '\0';
    node->name_len = static_cast<int>(len);
  }
  if (*value_placed) {
    node->value = block_value(node);
    vel_copy_bytes(node->value, value, value_len);
    node->value[value_len] = '\0';
    node->owns_value = 1;
    tag |= kTagValueInBlock;
  }
  set_block_tag(node, tag);
  node->top = top;
  return node;
}

// _alloc_hdf with the value's ownership named.
__attribute__((always_inline)) inline VELERR *alloc_hdf(
    HDF **hdf, const char *name, size_t len, const char *value, HdfOwn own,
    HDF *top, size_t value_len, uint32_t hash) {
  *hdf = nullptr;
  if (name != nullptr && len > INT_MAX)
    return VEL_RAISE_AS(kAllocHdf, VERR_NOMEM,
                        "Unable to allocate memory for hdf element: %s", name);
  bool value_placed = false;
  HDF *node = top == nullptr
                  ? alloc_root(name, len)
                  : alloc_node(name, len, value, own, top, value_len, hash,
                               &value_placed);
  if (node == nullptr)
    return VEL_RAISE_AS(kAllocHdf, VERR_NOMEM,
                        "Unable to allocate memory for hdf element");
  if (!value_placed && !give_value(node, value, own)) {
    free_block(node);
    return VEL_RAISE_AS(kAllocHdf, VERR_NOMEM,
                        "Unable to allocate memory for hdf element %s",
                        text_or_null(name));
  }
  if (!value_placed && node->owns_value)
    hold(node);  // a value of its own
  *hdf = node;
  return nullptr;
}

}  // namespace

VELERR *_alloc_hdf(HDF **hdf, const char *name, size_t len, const char *value,
                   int dup, int take, HDF *top) {
  return alloc_hdf(hdf, name, len, value,
                   dup ? HdfOwn::kCopy : take ? HdfOwn::kTake : HdfOwn::kBorrow,
                   top);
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
  err = alloc_hdf(&root, nullptr, 0, nullptr, HdfOwn::kBorrow, nullptr);
  if (err != nullptr)
    return verr_pass(err);
  root->top = root;
  *hdf = root;
  return nullptr;
}

void hdf_destroy(HDF **hdf) {
  if (hdf == nullptr || *hdf == nullptr || (*hdf)->top != *hdf)
    return;
  _dealloc_hdf(hdf);
}

// ---- Paths ----

int _walk_hdf(HDF *hdf, const char *name, HDF **node) {
  int left = kHdfLinkBudget;
  return walk(hdf, name, node, 0, &left);
}

VELERR *_hdf_store(HDF *hdf, const char *name, const char *value, HdfOwn own,
                   HdfAs as, HDF_ATTR *attr, HDF **out_node, bool *attr_taken) {
  Store s{value, own, as, attr, false};
  VELERR *err = store(hdf, name, s, out_node, 0);
  if (attr_taken != nullptr)
    *attr_taken = s.reached;
  return err;
}

VELERR *_set_value(HDF *hdf, const char *name, const char *value, int dup,
                   int take, int link, HDF_ATTR *attr, HDF **out_node) {
  HdfOwn own = dup ? HdfOwn::kCopy : take ? HdfOwn::kTake : HdfOwn::kBorrow;
  return _hdf_store(hdf, name, value, own, link ? HdfAs::kLink : HdfAs::kValue,
                    attr, out_node);
}

int _hdf_read_fast_stores = 1;

namespace {

// _hdf_set_child up to the update of an existing child, which is left to
// the caller (*found; null when the child was created or the store failed).
// name need not end with a NUL: messages take its len bytes.
__attribute__((always_inline)) inline VELERR *set_new_child(
    HDF *parent, const char *name, size_t len, Store &s, HdfLevelFill *fill,
    HDF **found) {
  *found = nullptr;
  if (VELERR *err = make_room(parent, name, len))
    return err;
  HDF *prev;
  int count;
  uint32_t hash = name_hash(name, len);
  bool holds = fill_holds(fill, parent);
  HDF *node = lookup_in_fill(parent, name, len, hash, fill, holds, true, &prev,
                             &count);
  if (node != nullptr) {
    *found = node;
    return nullptr;
  }
  VELERR *err = new_child(parent, name, len, hash, prev, count, true,
                          parent->top, s, &node);
  if (err == nullptr)
    fill_add(fill, holds, node, hash);
  return err;
}

}  // namespace

VELERR *_hdf_set_child(HDF *parent, const char *name, size_t len,
                       const char *value, size_t value_len,
                       HdfLevelFill *fill) {
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  HDF *node;
  VELERR *err = set_new_child(parent, name, len, s, fill, &node);
  if (node != nullptr)
    return apply_update(node, name, s, true);
  return err;
}

HdfAdded _hdf_add_child(HDF *parent, const char *name, size_t len,
                        const char *value, size_t value_len,
                        HdfLevelFill *fill) {
  // A value that does not fit the node's block is copied as a string.
  if (!value_fits(len + 1, value_len))
    return HdfAdded{nullptr, false};
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  HDF *node;
  VELERR *err = set_new_child(parent, name, len, s, fill, &node);
  return HdfAdded{err, node == nullptr};
}

VELERR *_hdf_set_path(HDF *hdf, const char *name, const char *value,
                      size_t value_len, HdfPathFill *path) {
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  s.path = path;
  if (path == nullptr)
    return store(hdf, name, s, nullptr, 0);
  path->reached = nullptr;
  path->made_at = nullptr;
  if (path->resume == nullptr || !path->resume_last)
    return store(hdf, name, s, nullptr, 0);
  // The memo holds for every component but the last: as store would begin
  // there (see catch_up), without the walk.
  VELERR *err = make_room(hdf, name);
  if (err != nullptr)
    return err;
  catch_up(path);
  HDF *parent = path->resume;
  path->resume = nullptr;
  return store_last(parent, name + path->resume_at, path->resume_len,
                    path->resume_depth, name, hdf->top, s, nullptr);
}

bool _hdf_add_path_leaf(HDF *hdf, const char *name, size_t len,
                        const char *value, size_t value_len,
                        HdfPathFill *path, VELERR **err) {
  // A value that does not fit the node's block is copied as a string.
  if (!value_fits(path->resume_len + 1, value_len))
    return false;
  path->reached = nullptr;
  path->made_at = nullptr;
  *err = make_room(hdf, name, len);
  if (*err != nullptr)
    return true;
  catch_up(path);
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  s.path = path;
  HDF *found;
  *err = store_last(path->resume, name + path->resume_at, path->resume_len,
                    path->resume_depth, name, hdf->top, s, nullptr, &found);
  path->resume = nullptr;
  return found == nullptr;
}

VELERR *_hdf_open_child(HDF *parent, const char *name, size_t len,
                        HDF **node, HdfLevelFill *fill) {
  VELERR *err = make_room(parent, name, len);
  if (err != nullptr)
    return err;
  // The look-up of the store, without its cache: a miss there neither reads
  // a match from the cache nor writes one, and a hit must not write it.
  HDF *prev;
  int count;
  uint32_t hash = name_hash(name, len);
  bool holds = fill_holds(fill, parent);
  *node = lookup_in_fill(parent, name, len, hash, fill, holds, false, &prev,
                         &count);
  if (*node != nullptr)
    return nullptr;
  Store s{nullptr, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  err = new_child(parent, name, len, hash, prev, count, true, parent->top, s,
                  node);
  if (err == nullptr)
    fill_add(fill, holds, *node, hash);
  return err;
}

// ---- Level index and attributes ----

uint32_t hash_hdf_hash(const void *node) {
  const HDF *n = static_cast<const HDF *>(node);
  return ve_crc(reinterpret_cast<const unsigned char *>(n->name),
                static_cast<unsigned int>(n->name_len));
}

int hash_hdf_comp(const void *a, const void *b) {
  const HDF *x = static_cast<const HDF *>(a);
  const HDF *y = static_cast<const HDF *>(b);
  return x->name_len == y->name_len &&
         memcmp(x->name, y->name, static_cast<size_t>(x->name_len)) == 0;
}

VELERR *_hdf_hash_level(HDF *hdf) {
  VEL_REFUSE_NULL(hdf);
  ve_hash_destroy(&hdf->hash);
  if (!reserve_held(root_block(hdf), 1))
    return verr_raise(VERR_NOMEM, "Unable to allocate memory to index %s",
                      text_or_null(hdf->name));
  VELERR *err = ve_hash_init(&hdf->hash, hash_hdf_hash, hash_hdf_comp);
  if (err != nullptr) {
    hdf->hash = nullptr;
    return verr_pass(err);
  }
  for (HDF *c = hdf->child; c != nullptr; c = c->next) {
    err = ve_hash_insert(hdf->hash, c, c);
    if (err != nullptr) {
      // A partial index would hide children from lookups.
      ve_hash_destroy(&hdf->hash);
      return verr_pass(err);
    }
  }
  hold(hdf);
  return nullptr;
}

void _merge_attr(HDF_ATTR *dest, HDF_ATTR *src) {
  while (src != nullptr) {
    HDF_ATTR *incoming = src;
    src = src->next;
    incoming->next = nullptr;
    HDF_ATTR *entry = dest;
    for (;;) {
      if (same_key(entry->key, incoming->key)) {
        vel_free(entry->value);
        entry->value = incoming->value;
        vel_free(incoming->key);
        vel_free(incoming);
        break;
      }
      if (entry->next == nullptr) {
        entry->next = incoming;
        break;
      }
      entry = entry->next;
    }
  }
}

// ---- Getters ----

char *hdf_get_value(HDF *hdf, const char *name, const char *defval) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) == 0 && node->value != nullptr)
    return node->value;
  return const_cast<char *>(defval);
}

int hdf_get_int_value(HDF *hdf, const char *name, int defval) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) != 0 || node->value == nullptr)
    return defval;
  char *end;
  long value = strtol(node->value, &end, 10);
  if (end == node->value)
    return defval;
  return static_cast<int>(value);
}

char *hdf_get_valuevf(HDF *hdf, const char *namefmt, va_list ap) {
  if (namefmt == nullptr)
    return nullptr;
  char *name = vsprintf_alloc(namefmt, ap);
  if (name == nullptr)
    return nullptr;
  HDF *node;
  int found = _walk_hdf(hdf, name, &node);
  vel_free(name);
  return found == 0 ? node->value : nullptr;
}

char *hdf_get_valuef(HDF *hdf, const char *namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  char *value = hdf_get_valuevf(hdf, namefmt, ap);
  va_end(ap);
  return value;
}

VELERR *hdf_get_copy(HDF *hdf, const char *name, char **value,
                     const char *defval) {
  VEL_REFUSE_NULL(value);
  *value = nullptr;
  HDF *node;
  const char *source = defval;
  if (_walk_hdf(hdf, name, &node) == 0 && node->value != nullptr)
    source = node->value;
  if (source == nullptr)
    return nullptr;
  *value = vel_strdup(source);
  if (*value == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate copy of %s",
                      text_or_null(name));
  return nullptr;
}

HDF *hdf_get_obj(HDF *hdf, const char *name) {
  HDF *node;
  _walk_hdf(hdf, name, &node);
  return node;
}

HDF *hdf_get_child(HDF *hdf, const char *name) {
  HDF *node;
  return _walk_hdf(hdf, name, &node) == 0 ? node->child : nullptr;
}

HDF_ATTR *hdf_get_attr(HDF *hdf, const char *name) {
  HDF *node;
  return _walk_hdf(hdf, name, &node) == 0 ? node->attrs : nullptr;
}

VELERR *hdf_get_node(HDF *hdf, const char *name, HDF **ret) {
  VEL_REFUSE_NULL(ret);
  if (_walk_hdf(hdf, name, ret) == 0)
    return nullptr;
  return verr_pass(_hdf_store(hdf, name, nullptr, HdfOwn::kTake,
                                      HdfAs::kValue, nullptr, ret));
}

// ---- Navigation ----

HDF *hdf_obj_child(HDF *hdf) {
  if (hdf == nullptr)
    return nullptr;
  if (!hdf->is_link)
    return hdf->child;
  HDF *target;
  return _walk_hdf(hdf->top, hdf->value, &target) == 0 ? target->child
                                                       : nullptr;
}

HDF *hdf_obj_next(HDF *hdf) { return hdf != nullptr ? hdf->next : nullptr; }
HDF *hdf_obj_top(HDF *hdf) { return hdf != nullptr ? hdf->top : nullptr; }
HDF_ATTR *hdf_obj_attr(HDF *hdf) {
  return hdf != nullptr ? hdf->attrs : nullptr;
}
char *hdf_obj_name(HDF *hdf) { return hdf != nullptr ? hdf->name : nullptr; }

char *hdf_obj_value(HDF *hdf) {
  if (hdf == nullptr)
    return nullptr;
  if (!hdf->is_link)
    return hdf->value;
  // One walk is enough: it follows links to the end, and a target path
  // that is empty names the root, which is never a link.
  int left = kHdfLinkBudget;
  HDF *target;
  if (walk(hdf->top, hdf->value, &target, 0, &left) != 0)
    return nullptr;
  return target->value;
}

// ---- Setters ----

VELERR *hdf_set_value(HDF *hdf, const char *name, const char *value) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kCopy, HdfAs::kValue,
                                      nullptr, nullptr));
}

VELERR *hdf_set_value_attr(HDF *hdf, const char *name, const char *value,
                           HDF_ATTR *attr) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kCopy, HdfAs::kValue,
                                      attr, nullptr));
}

VELERR *hdf_set_symlink(HDF *hdf, const char *src, const char *dest) {
  return verr_pass(_hdf_store(hdf, src, dest, HdfOwn::kCopy, HdfAs::kLink,
                                      nullptr, nullptr));
}

VELERR *hdf_set_int_value(HDF *hdf, const char *name, int value) {
  char buf[256];
  snprintf(buf, sizeof buf, "%d", value);
  return verr_pass(_hdf_store(hdf, name, buf, HdfOwn::kCopy, HdfAs::kValue,
                                      nullptr, nullptr));
}

VELERR *hdf_set_buf(HDF *hdf, const char *name, char *value) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kTake, HdfAs::kValue,
                                      nullptr, nullptr));
}

VELERR *hdf_set_copy(HDF *hdf, const char *dest, const char *src) {
  HDF *node;
  if (_walk_hdf(hdf, src, &node) != 0 || node->value == nullptr)
    return verr_raise(VERR_NOT_FOUND, "Unable to find %s", text_or_null(src));
  return verr_pass(_hdf_store(hdf, dest, node->value, HdfOwn::kCopy,
                              HdfAs::kValue, nullptr, nullptr));
}

VELERR *hdf_set_valuevf(HDF *hdf, const char *fmt, va_list ap) {
  VEL_REFUSE_NULL(fmt);
  char *text = vsprintf_alloc(fmt, ap);
  if (text == nullptr)
    return verr_raise(VERR_NOMEM,
                      "Unable to allocate memory for format string");
  char *equals = strchr(text, '=');
  if (equals == nullptr) {
    VELERR *err = verr_raise(VERR_ASSERT, "No equals found: %s", text);
    vel_free(text);
    return err;
  }
  *equals = '\0';
  VELERR *err = hdf_set_value(hdf, text, equals + 1);
  vel_free(text);
  return verr_pass(err);
}

VELERR *hdf_set_valuef(HDF *hdf, const char *fmt, ...) {
  VEL_REFUSE_NULL(fmt);
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = hdf_set_valuevf(hdf, fmt, ap);
  va_end(ap);
  return verr_pass(err);
}

VELERR *hdf_set_attr(HDF *hdf, const char *name, const char *key,
                     const char *value) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) != 0)
    return verr_raise(VERR_ASSERT,
                      "Unable to set attribute on none existant node");
  HDF_ATTR **link = &node->attrs;
  while (*link != nullptr && !same_key((*link)->key, key))
    link = &(*link)->next;
  HDF_ATTR *entry = *link;
  if (entry != nullptr && value == nullptr) {
    *link = entry->next;
    vel_free(entry->key);
    vel_free(entry->value);
    vel_free(entry);
    return nullptr;
  }
  if (value == nullptr)
    return nullptr;
  if (key == nullptr)
    return verr_raise(VERR_ASSERT, "Unable to set attr %s to %s", "(null)",
                      value);
  if (node->attrs == nullptr && !reserve_held(root_block(node), 1))
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  char *copy = vel_strdup(value);
  if (copy == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  if (entry != nullptr) {
    vel_free(entry->value);
    entry->value = copy;
    return nullptr;
  }
  entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
  if (entry != nullptr)
    entry->key = vel_strdup(key);
  if (entry == nullptr || entry->key == nullptr) {
    vel_free(entry);
    vel_free(copy);
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  }
  entry->value = copy;
  *link = entry;
  hold(node);
  return nullptr;
}

// ---- Tree operations ----

namespace {

// The stack of the iterative walks over a tree: its first levels need no
// allocation.
template <class T>
using Stack = SmallVec<T, 16>;

// Whether target is root or one of its descendants (plain children only);
// when it is not, *nodes is the number of root's descendants.
VELERR *subtree_holds(HDF *root, HDF *target, bool *holds, size_t *nodes) {
  *holds = root == target;
  *nodes = 0;
  Stack<HDF *> pending;
  if (*holds || root->child == nullptr)
    return nullptr;
  pending.push_back(root->child);  // inline: cannot fail
  while (!pending.empty()) {
    HDF *node = pending.back();
    pending.pop();
    if (node == target) {
      *holds = true;
      return nullptr;
    }
    ++*nodes;
    if ((node->next != nullptr && !pending.push_back(node->next)) ||
        (node->child != nullptr && !pending.push_back(node->child)))
      return verr_raise(VERR_NOMEM, "Unable to allocate memory to copy %s",
                        text_or_null(root->name));
  }
  return nullptr;
}

}  // namespace

VELERR *hdf_sort_obj(HDF *h, int (*compare)(const void *, const void *)) {
  VEL_REFUSE_NULL(compare);
  if (h == nullptr || h->child == nullptr)
    return nullptr;
  ULIST *list = nullptr;
  VELERR *err = uListInit(&list, 40, 0);
  if (err != nullptr)
    return verr_pass(err);
  for (HDF *c = h->child; c != nullptr; c = c->next) {
    err = uListAppend(list, c);
    if (err != nullptr) {
      uListDestroy(&list, 0);
      return verr_pass(err);
    }
  }
  err = uListSort(list, compare);
  if (err != nullptr) {
    uListDestroy(&list, 0);
    return verr_pass(err);
  }
  HDF **items = reinterpret_cast<HDF **>(list->items);
  h->child = items[0];
  for (int x = 1; x < list->count; ++x)
    items[x - 1]->next = items[x];
  items[list->count - 1]->next = nullptr;
  h->last_child = items[list->count - 1];
  uListDestroy(&list, 0);
  return nullptr;
}

VELERR *hdf_remove_tree(HDF *hdf, const char *name) {
  if (hdf == nullptr || hdf->child == nullptr || name == nullptr)
    return nullptr;
  HDF *parent = hdf;
  HDF *prev;
  HDF *node;
  const char *comp = name;
  for (;;) {
    const char *rest;
    size_t len = component(comp, &rest);
    uint32_t hash = name_hash(comp, len);
    prev = nullptr;
    for (node = parent->child; node != nullptr; node = node->next) {
      if (len != 0 && name_is(node, comp, len, hash))
        break;
      prev = node;
    }
    if (node == nullptr)
      return nullptr;
    if (rest == nullptr)
      break;
    // Below a link lies its target, never to be reached from here, not the
    // children the link node may have kept.
    if (node->is_link)
      return nullptr;
    parent = node;
    comp = rest;
  }
  if (parent->hash != nullptr)
    ve_hash_remove(parent->hash, node);
  if (prev == nullptr)
    parent->child = node->next;
  else
    prev->next = node->next;
  if (parent->last_child == node)
    parent->last_child = prev;
  parent->cached_child = nullptr;
  parent->cached_prev = nullptr;
  node->next = nullptr;
  _dealloc_hdf(&node);
  return nullptr;
}

VELERR *_copy_attr(HDF_ATTR **dest, HDF_ATTR *src) {
  *dest = nullptr;
  HDF_ATTR **tail = dest;
  for (; src != nullptr; src = src->next) {
    HDF_ATTR *entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
    if (entry != nullptr) {
      *tail = entry;
      tail = &entry->next;
      entry->key = src->key != nullptr ? vel_strdup(src->key) : nullptr;
      entry->value = src->value != nullptr ? vel_strdup(src->value) : nullptr;
    }
    if (entry == nullptr || (src->key != nullptr && entry->key == nullptr) ||
        (src->value != nullptr && entry->value == nullptr)) {
      _dealloc_hdf_attr(dest);
      return verr_raise(VERR_NOMEM, "Unable to allocate copy of HDF_ATTR");
    }
  }
  return nullptr;
}

namespace {

// Iterative over the depth of src: each frame holds the source child being
// copied and the node it is copied under. The sibling after a child is read
// only once the child's whole subtree is copied, as a recursive walk would:
// when dest is an ancestor of src, the copy adds children to levels of src
// that it has not finished, and those are copied too. Such a copy can feed
// on itself far beyond the source's size, so it stops (*over) after limit
// stores.
VELERR *copy_nodes(HDF *dest, HDF *src, size_t limit, bool *over) {
  struct Frame {
    HDF *src;
    HDF *dest;
  };
  *over = false;
  if (src == nullptr || src->child == nullptr)
    return nullptr;
  Stack<Frame> frames;
  frames.push_back(Frame{src->child, dest});  // inline: cannot fail
  *over = false;
  for (size_t stores = 0; !frames.empty(); ++stores) {
    if (stores == limit) {
      *over = true;
      return nullptr;
    }
    HDF *c = frames.back().src;
    HDF_ATTR *attrs = nullptr;
    VELERR *err = _copy_attr(&attrs, c->attrs);
    if (err != nullptr)
      return verr_pass(err);
    HDF *copy = nullptr;
    bool taken = false;
    err = _hdf_store(frames.back().dest, c->name, c->value, HdfOwn::kCopy,
                     HdfAs::kValue, attrs, &copy, &taken);
    if (err != nullptr) {
      if (!taken)
        _dealloc_hdf_attr(&attrs);
      return verr_pass(err);
    }
    if (c->child != nullptr) {
      if (!frames.push_back(Frame{c->child, copy}))
        return verr_raise(VERR_NOMEM, "Unable to allocate memory to copy %s",
                          c->name);
      continue;
    }
    // c is done: on to its next sibling, leaving the levels that are done.
    while (!frames.empty()) {
      Frame &frame = frames.back();
      frame.src = frame.src->next;
      if (frame.src != nullptr)
        break;
      frames.pop();
    }
  }
  return nullptr;
}

}  // namespace

VELERR *_copy_nodes(HDF *dest, HDF *src) {
  bool over;
  return copy_nodes(dest, src, SIZE_MAX, &over);
}

VELERR *hdf_copy(HDF *dest, const char *name, HDF *src) {
  HDF *node;
  if (_walk_hdf(dest, name, &node) != 0) {
    VELERR *err = _hdf_store(dest, name, nullptr, HdfOwn::kBorrow,
                                  HdfAs::kValue, nullptr, &node);
    if (err != nullptr)
      return verr_pass(err);
  }
  if (src == nullptr)
    return nullptr;
  // Within one dataset the destination may be an ancestor of the source,
  // whose levels then receive copies that are copied again in turn.
  size_t limit = SIZE_MAX;
  if (node->top == src->top) {
    bool inside;
    size_t nodes;
    VELERR *err = subtree_holds(src, node, &inside, &nodes);
    if (err != nullptr)
      return verr_pass(err);
    if (inside)
      return verr_raise(VERR_ASSERT,
                        "Unable to copy into %s: it lies inside the source",
                        text_or_null(name));
    limit = kHdfCopyGrowth * nodes + kHdfCopyGrowthFloor;
  }
  bool over;
  VELERR *err = copy_nodes(node, src, limit, &over);
  if (err != nullptr)
    return verr_pass(err);
  if (over)
    return verr_raise(VERR_OUTOFRANGE,
                      "Unable to copy into %s: the copy keeps adding to its "
                      "own source",
                      text_or_null(name));
  return nullptr;
}
