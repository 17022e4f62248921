// vel_hdf_core_priv.h: the inside of the dataset's nodes, shared by the
// sources of the dataset core (private, not installed, not exported): the
// node blocks and their tags, the held list, names and their hashes, and
// the making of a node. vel_hdf_node.cc holds what is not inline here (the
// held list's growth, freeing and destroying), vel_hdf_path.cc the walk,
// vel_hdf_store.cc the store and the reader's cursor, vel_hdf.cc the
// public getters, setters and tree operations. The reader and the writer
// never include this header: they go through vel_hdf_priv.h. The words
// used here (block, tag, held, carve, bare run, fill, memo) are defined in
// HACKING.md.
#ifndef VEL_HDF_CORE_PRIV_H
#define VEL_HDF_CORE_PRIV_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vel_alloc_priv.h"
#include "vel_err_priv.h"
#include "vel_hash.h"
#include "vel_hdf.h"
#include "vel_hdf_priv.h"
#include "vel_misc.h"
#include "vel_misc_priv.h"
#include "vel_slab_priv.h"
#include "vel_str_priv.h"

// Frames of the store routine carry its public name, also when they come
// from the helpers below it.
inline constexpr const char *kSetValue = "_set_value";
inline constexpr const char *kAllocHdf = "_alloc_hdf";

// In the check and fuzz builds, a condition that the code relies on and
// that cannot fail; a failure names itself and aborts. Elsewhere nothing.
#ifdef VEL_INTERNAL_CHECKS
#define VEL_HDF_ASSERT(cond, what) \
  ((cond) ? (void)0 : hdf_core::assert_failed(what, __FILE__, __LINE__))
#else
#define VEL_HDF_ASSERT(cond, what) ((void)0)
#endif

namespace hdf_core {

#ifdef VEL_INTERNAL_CHECKS
[[noreturn]] void assert_failed(const char *what, const char *file, int line);
#endif

inline const char *text_or_null(const char *s) {
  return s != nullptr ? s : "(null)";
}

inline bool is_empty(const char *path) {
  return path == nullptr || *path == '\0';
}

// Length of the path component starting at path, and where the next one
// starts (null after the last).
inline size_t component(const char *path, const char **rest) {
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
// the held bit of the block's tag, which only the node's own entry set,
// until the list drops it (as it grows, and before a trim gives slabs
// back).
// Entries are added within calls that made room for them first
// (reserve_held), so that adding one never fails.

constexpr size_t kHeldInline = 8;

// Where a store through a link last found the link's target: valid while
// the root's shape is what it was then. Only a removal, or a change to a
// link (its target, or a node becoming or ceasing to be one), can make a
// path that resolved resolve otherwise: a new node never lies on a path
// that was already there (a level never holds two children of one name).
struct LinkMemo {
  const HDF *link;  // null: none
  HDF *target;
  uint64_t shape;
  int links;  // the links that resolving the target followed in turn
  int deep;   // how far they nested below the link itself
};
constexpr size_t kLinkMemos = 8;

// The dataset's locations (vel_hdf_loc.cc): the file names that reads
// named, each kept once, and the locations of the nodes whose blocks have
// no slot for one. Made by the first read that keeps locations.
struct Locations;

// The key of a keyed hash (keyed_hash): drawn from a secret of the
// process, so that names cannot be chosen to fall into one chain.
struct IndexKey {
  uint64_t seed;
  uint64_t mul;
};

struct RootBlock {
  HDF node;  // first: the root's HDF* is the block's address
  // Aligned, so that a tag kept after the record has its room here too.
  alignas(kSlabGrain) VelSlabArena arena;
  // Nodes made without a value (those that open a block, and the parents a
  // path creates) are carved through a run of their own: the nodes of such
  // a level then lie together rather than each after the leaves below it,
  // and a scan of the level passes over neighbours.
  VelSlabRun bare;
  HDF **held;  // held_inline until more are needed
  size_t held_count;
  size_t held_cap;
  bool walk_on_release;  // an entry could not be added: release walks the tree
  HDF *held_inline[kHeldInline];
  // Counts the changes that may make a path resolve to another node
  // (LinkMemo); the memos are those of the links last stored through.
  uint64_t shape;
  LinkMemo link_memos[kLinkMemos];
  // The key of the dataset's level indexes that hash by keyed_hash (drawn
  // when the first index turns to it; mul 0 until then), and the chain that
  // the last insertion into an index passed (hash_hdf_comp counts its
  // calls).
  IndexKey index_key;
  uint32_t chain_passed;       // wraps
  Locations *locations;        // null until a read keeps locations
  const HdfLocNow *recording;  // non-null while such a read stores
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
// (Bit 10 is the held-list check's mark.) A block made by a read that keeps
// locations ends with a slot for the location of its value (LocSlot); the
// node's value has a known location (kTagLocated), in that slot or, for a
// block without one, in the root's table.
constexpr uint32_t kTagLocSlot = 1u << 11;
constexpr uint32_t kTagLocated = 1u << 12;
constexpr int kTagHashShift = 16;
static_assert(kSlabMaxBlock / kSlabGrain <= kTagGrains, "sizes fit the tag");

inline uint32_t block_tag(const HDF *node) {
  uint32_t tag;
  memcpy(&tag, reinterpret_cast<const char *>(node) + kTagOffset, sizeof tag);
  return tag;
}

inline void set_block_tag(HDF *node, uint32_t tag) {
  memcpy(reinterpret_cast<char *>(node) + kTagOffset, &tag, sizeof tag);
}

// The tag of a carved block that may have been given back.
inline uint32_t peek_tag(const HDF *node) {
  uint32_t tag;
  vel_slab_peek(node, kTagOffset, &tag, sizeof tag);
  return tag;
}

struct LocSlot {
  uint32_t file;
  int32_t line;
};
static_assert(sizeof(LocSlot) == kSlabGrain, "a slot is one grain");

// The root's block is made without a top (hdf_init then points it at
// itself); its name and value, if any, are blocks of their own.
inline bool is_root_block(const HDF *node) {
  return node->top == nullptr || node->top == node;
}

inline RootBlock *root_block(HDF *node) {
  return reinterpret_cast<RootBlock *>(is_root_block(node) ? node : node->top);
}

inline const IndexKey &index_key_of(HDF *node) {
  return root_block(node)->index_key;
}

// A change that may make a path resolve otherwise: a removal, a link's
// target set or changed, a link made an ordinary node.
inline void reshape(HDF *node) { ++root_block(node)->shape; }

inline VelSlabArena *arena_of(HDF *root) {
  return &reinterpret_cast<RootBlock *>(root)->arena;
}

inline char *block_value(HDF *node) {
  return reinterpret_cast<char *>(node) + kNameOffset +
         (node->name != nullptr ? size_t(node->name_len) + 1 : 0);
}

inline bool value_in_block(HDF *node) {
  return (block_tag(node) & kTagValueInBlock) != 0 &&
         node->value == block_value(node);
}

// Lets go of the node's value: freed when it is the node's own heap block,
// left in place when it lies in the node's block.
inline void drop_value(HDF *node) {
  if (value_in_block(node))
    set_block_tag(node, block_tag(node) & ~kTagValueInBlock);
  else if (node->owns_value)
    vel_free(node->value);
}

// Makes room for n more held entries when there is not, first dropping the
// entries that no longer count (blocks given back, a second entry of a
// node). The list grows once more than half of it is still in use, so that
// the drops cost a constant per entry added. False when memory is short.
bool grow_held(RootBlock *root, size_t n);

inline bool reserve_held(RootBlock *root, size_t n) {
  return root->held_cap - root->held_count >= n || grow_held(root, n);
}

// Puts a carved node on its root's held list once; the root and blocks of
// their own need no entry (the root is freed as such, blocks of their own
// are visited through the arena).
void hold(HDF *node);

// Holds the node when it has parts outside its block.
inline void note_parts(HDF *node) {
  if ((node->owns_value && !value_in_block(node)) || node->attrs != nullptr ||
      node->hash != nullptr)
    hold(node);
}

// What a node holds outside its block.
void free_parts(HDF *node);
// Gives the node's block back (the root: the whole dataset's memory).
void free_block(HDF *node);
// Both.
void free_node(HDF *node);
// Gives the slabs of node's dataset that hold only blocks given back to the
// platform, when enough waits on the free lists (vel_slab_trim_due). Called
// after removals, once nothing points at the blocks they gave back but the
// held list, which it first rids of such entries. Cannot fail (without
// memory for the trim's table, nothing goes back).
void trim_arena(HDF *node);

// ---- Names ----

// The 16 bits of a name that a node keeps in its tag: cheap, computed once
// per component of a path and once per node made. The name's whole eight-byte
// words, then the bytes after them (none: zero), are folded in by a multiply
// each, so that a path's component is hashed in the same pass over its words
// that finds where it ends (measure, below).
constexpr uint64_t kNameSeed = 0x9E3779B97F4A7C15u;

inline uint64_t name_step(uint64_t h, uint64_t word) {
  return (h ^ word) * 0xFF51AFD7ED558CCDu;
}

inline uint32_t name_hash(const char *name, size_t len) {
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  uint64_t h = kNameSeed;
  for (; len >= 8; len -= 8, p += 8)
    h = name_step(h, vel_load_le64(p));
  h = name_step(h, len == 0 ? 0 : vel_load_le_part(p, len));
  return static_cast<uint32_t>(h >> 48);
}

// A level index hashes its names by CRC-32 (ve_crc), which spreads names
// that differ in their last bytes, as a configuration's names do, better
// than a random hash. Being affine, though, it lets a text choose any
// number of names of one CRC: an index whose insertion passes a chain
// longer than kIndexChain hashes by keyed_hash from then on (hash_fn tells
// which). keyed_hash folds the name's whole eight-byte words, then the bytes
// after them (none: zero), into the hash by a multiply each whose factor is
// a secret of the dataset, the product's two halves added as bits: neither
// affine nor known to the text. The word-wise pass is that of name_hash, so
// that measure computes it while it finds where a component ends.
constexpr int kIndexChain = 12;

inline uint64_t fold_mul(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
#else
  uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + uint32_t(p01) + uint32_t(p10);
  uint64_t lo = (mid << 32) | uint32_t(p00);
  uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}

inline uint64_t keyed_step(uint64_t h, uint64_t word, const IndexKey &key) {
  return fold_mul(h ^ word, key.mul);
}

inline uint32_t keyed_final(uint64_t h, uint64_t word, const IndexKey &key) {
  h = fold_mul(h ^ word, key.mul ^ key.seed);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

inline uint32_t keyed_hash(const IndexKey &key, const char *name, size_t len) {
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  uint64_t h = key.seed;
  for (; len >= 8; len -= 8, p += 8)
    h = keyed_step(h, vel_load_le64(p), key);
  return keyed_final(h, len == 0 ? 0 : vel_load_le_part(p, len), key);
}

// A key drawn from the process's secret (the first call draws the secret,
// any thread may make it): one for each dataset, and for other tables of
// names a text may choose.
IndexKey draw_index_key();

// Whether the level index hashes by keyed_hash.
inline bool index_keyed(const VE_HASH *index) {
  return index->hash_fn != hash_hdf_hash;
}

// The index of level hashed again by keyed_hash. Allocates nothing; cannot
// fail.
void key_index(HDF *level);

// The count of hash_hdf_comp's calls for the dataset of level, read before
// an insertion into its index.
inline uint32_t chain_passed(HDF *level) {
  return root_block(level)->chain_passed;
}

// After an insertion into the index of level (before it, the count was
// passed): an index whose insertion passed a long chain hashes by
// keyed_hash from now on.
inline void index_inserted(HDF *level, uint32_t passed) {
  if (__builtin_expect(chain_passed(level) - passed > uint32_t(kIndexChain),
                       0) &&
      !index_keyed(level->hash))
    key_index(level);
}

// The child named comp (len bytes) in the index of parent, which hashes by
// keyed_hash; kept out of line, so that look-ups by CRC stay as small.
HDF *keyed_lookup(HDF *parent, const char *comp, size_t len);

// Whether the len bytes at a and b are the same. Names are short, and for
// them two overlapping loads from each side cost less than a call.
// The analyser takes a name that a message would show as "(null)" for one
// that may be null here; no caller compares a null name.
// NOLINTBEGIN(clang-analyzer-core.N*): NonNull..., NullDereference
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
  return len == 0 ||
         (a[0] == b[0] && a[len / 2] == b[len / 2] && a[len - 1] == b[len - 1]);
}
// NOLINTEND(clang-analyzer-core.N*)

// The bytes of word that are '.', as the top bit of each; exact up to the
// lowest one, which is all that is read of it.
inline uint64_t dot_bytes(uint64_t word) {
  uint64_t x = word ^ 0x2E2E2E2E2E2E2E2Eu;
  return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

// How a path is hashed for the level it is looked up in.
enum class Hashed { kName, kCrc, kKeyed };

// The length of the component at comp, which ends at the next '.' or at
// end, found in one pass over eight-byte words that also folds them into the
// hash the level needs: name_hash for a scan, ve_crc or keyed_hash with key
// (which only that one needs) for the level index. Reads nothing outside
// [path, end): the last bytes come from the path's last eight, which may
// begin before comp.
template <Hashed kind>
__attribute__((always_inline)) inline size_t measure(const char *comp,
                                                     const char *path,
                                                     const char *end,
                                                     uint32_t *hash,
                                                     const IndexKey *key) {
  uint64_t h = kind == Hashed::kCrc     ? 0xFFFFFFFFu
               : kind == Hashed::kKeyed ? key->seed
                                        : kNameSeed;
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
      word = vel_load_le_part(reinterpret_cast<const unsigned char *>(p), left);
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
    h = kind == Hashed::kCrc     ? vel_crc_word(static_cast<uint32_t>(h), word)
        : kind == Hashed::kKeyed ? keyed_step(h, word, *key)
                                 : name_step(h, word);
    p += 8;
  }
  if (kind == Hashed::kCrc)
    *hash = (tail == 0 ? static_cast<uint32_t>(h)
                       : vel_crc_part(static_cast<uint32_t>(h), word, tail)) ^
            0xFFFFFFFFu;
  else if (kind == Hashed::kKeyed)
    *hash = keyed_final(h, word, *key);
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

inline bool same_key(const char *a, const char *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  return strcmp(a, b) == 0;
}

// The child named comp (len bytes, whose hash by the index's hash_fn is
// hash) in the level index: along the chain the stored hash and the length
// before the bytes.
inline HDF *index_find(const VE_HASH *index, const char *comp, size_t len,
                       uint32_t hash) {
  for (const VE_HASHNODE *e = index->buckets[hash & (index->bucket_count - 1)];
       e != nullptr; e = e->next) {
    const HDF *c = static_cast<const HDF *>(e->key);
    if (e->hash_value == hash && static_cast<size_t>(c->name_len) == len &&
        same_bytes(c->name, comp, len))
      return static_cast<HDF *>(e->value);
  }
  return nullptr;
}

// The level index's own look-up: one hash of the component, then the chain.
inline HDF *index_lookup(HDF *parent, const char *comp, size_t len) {
  if (len > INT_MAX)
    return nullptr;
  if (__builtin_expect(index_keyed(parent->hash), 0))
    return keyed_lookup(parent, comp, len);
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

// ---- Making nodes ----

// A value length, or a name hash, that is not known yet.
constexpr size_t kLengthUnknown = SIZE_MAX;
constexpr uint32_t kHashUnknown = UINT32_MAX;

// What a new node is made of.
struct NodeSpec {
  const char *name;  // len bytes (no NUL needed after them); null: none
  size_t len;
  uint32_t hash;      // the name's name_hash, or kHashUnknown
  const char *value;  // null: none
  size_t value_len;   // strlen(value), or kLengthUnknown
  HdfOwn own;         // how the node holds value
};

// A value that does not go into the node's block, held as own says. False
// when the copy cannot be made.
bool give_value(HDF *node, const char *value, HdfOwn own);

// The root: a block holding the record and the arena of its dataset; a
// name is a block of its own.
HDF *alloc_root(const char *name, size_t len);

// Whether a copied value of value_len bytes fits a carved node's block
// after the record and name_bytes bytes of name.
inline bool value_fits(size_t name_bytes, size_t value_len) {
  return value_len < kSlabMaxBlock && name_bytes < kSlabMaxBlock &&
         kNameOffset + name_bytes + value_len + 1 <= kSlabMaxBlock;
}

// A record of zeros and nulls. A constant of each source's own (internal
// linkage), so that the compiler knows its bytes: a function's static in
// this header would be one object for every source, loaded from memory.
constexpr HDF kBlankRecord = {};

// A node carved from the arena of top (or, when too large for a slab, a
// block of its own) holding the name and, when it fits, the copied value.
__attribute__((always_inline)) inline HDF *alloc_node(const NodeSpec &spec,
                                                      HDF *top,
                                                      bool *value_placed) {
  const char *name = spec.name;
  size_t len = spec.len;
  const char *value = spec.value;
  size_t value_len = spec.value_len;
  bool copy = value != nullptr && spec.own == HdfOwn::kCopy;
  size_t size = kNameOffset + (name != nullptr ? len + 1 : 0);
  bool slot = value != nullptr &&
              __builtin_expect(
                  reinterpret_cast<RootBlock *>(top)->recording != nullptr, 0);
  if (!copy)
    value_len = 0;
  else if (value_len == kLengthUnknown)
    value_len = strlen(value);
  *value_placed =
      copy &&
      value_fits(size - kNameOffset + (slot ? sizeof(LocSlot) : 0), value_len);
  if (*value_placed)
    size += value_len + 1;
  if (slot)
    size = vel_slab_round(size) + sizeof(LocSlot);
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
  memcpy(node, &kBlankRecord, sizeof *node);
  uint32_t tag =
      carved ? static_cast<uint32_t>(vel_slab_round(size) / kSlabGrain) : 0;
  if (slot && carved)
    tag |= kTagLocSlot;
  if (name != nullptr) {
    tag |= (spec.hash != kHashUnknown ? spec.hash : name_hash(name, len))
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

// _alloc_hdf with the node's parts named.
__attribute__((always_inline)) inline VELERR *alloc_hdf(HDF **hdf,
                                                        const NodeSpec &spec,
                                                        HDF *top) {
  const char *name = spec.name;
  size_t len = spec.len;
  *hdf = nullptr;
  if (name != nullptr && len > INT_MAX)
    return VEL_RAISE_AS(kAllocHdf, VERR_NOMEM,
                        "Unable to allocate memory for hdf element: %s", name);
  bool value_placed = false;
  HDF *node = top == nullptr ? alloc_root(name, len)
                             : alloc_node(spec, top, &value_placed);
  if (node == nullptr)
    return VEL_RAISE_AS(kAllocHdf, VERR_NOMEM,
                        "Unable to allocate memory for hdf element");
  if (!value_placed && !give_value(node, spec.value, spec.own)) {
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

// ---- Locations ----

// The slot that ends a carved block made by a read that kept locations.
inline LocSlot *loc_slot(HDF *node, uint32_t tag) {
  return reinterpret_cast<LocSlot *>(reinterpret_cast<char *>(node) +
                                     (tag & kTagGrains) * kSlabGrain -
                                     sizeof(LocSlot));
}

// The bytes a new node's block gives its location: a copied value that is
// to fit the block must leave them.
inline size_t loc_slot_bytes(HDF *node) {
  return root_block(node)->recording != nullptr ? sizeof(LocSlot) : 0;
}

// After node's value was stored: a read that keeps locations gives it the
// place it reads now, any other store forgets the one it had.
void relocate(HDF *node, RootBlock *root, uint32_t tag);
__attribute__((always_inline)) inline void value_stored(HDF *node) {
  RootBlock *root = root_block(node);
  uint32_t tag = block_tag(node);
  if (__builtin_expect(root->recording != nullptr || (tag & kTagLocated) != 0,
                       0))
    relocate(node, root, tag);
}

// The node's location leaves the root's table with its block.
void unlocate(HDF *node);

// Releases the root's locations.
void free_locations(RootBlock *root);

// ---- Resolution ----

// The walk behind _walk_hdf: depth links are open around it, *left more may
// be followed in all.
int walk(HDF *hdf, const char *name, HDF **node, int depth, int *left);

}  // namespace hdf_core

#endif  // VEL_HDF_CORE_PRIV_H
