// vel_hdf_priv.h: the dataset core shared by the dataset's sources (private,
// not installed, not exported).
//
// Every node is created, and every value, link and attribute list stored,
// through _hdf_store or, for the reader, through the store cursor of the
// block it reads (HdfCursor, below), whose short roads end in the same steps
// as the general store; every lookup goes through _walk_hdf. Keep to these
// so that the sibling list, last_child, the level index and the lookup
// cache of each level stay consistent. The store and the cursor live in
// vel_hdf_store.cc; the node blocks below them in vel_hdf_core_priv.h.
#ifndef VEL_HDF_PRIV_H
#define VEL_HDF_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "vel_hdf.h"
#include "vel_hdf_tool_priv.h"

// A copy within one dataset stores at most this many nodes per node of the
// source, plus the floor: a destination that is an ancestor of the source
// makes the copy reach what it adds to the source, which can otherwise
// grow with the square of the source's size (a chain of 2,000 nodes gives
// a million). Every store of a copy lands in a node of its result, so a
// copy whose result has at most the floor's nodes always completes.
constexpr size_t kHdfCopyGrowth = 8;
constexpr size_t kHdfCopyGrowthFloor = 1000000;

// A level gets its index when a child is appended while it already has more
// than this many children.
constexpr int kHdfIndexThreshold = 10;

// ---- Nodes ----

// One unlinked node named by the first len bytes of name (null: no name) with
// the given top. The value is copied (dup), taken over (take) or borrowed.
// The node is one block carved from the slabs of top, holding the name and a
// copied value that fits; without a top it is a root, whose block holds the
// arena its dataset's nodes are carved from. On failure *hdf is null and
// nothing is allocated.
VELERR *_alloc_hdf(HDF **hdf, const char *name, size_t len, const char *value,
                   int dup, int take, HDF *top);

// Destroys *hdf, its subtree and all of its following siblings (detach a
// single node with next = null first); *hdf becomes null. Iterative: uses no
// stack per level or per sibling.
void _dealloc_hdf(HDF **hdf);

// ---- Paths ----

// Resolves the dotted path name from hdf, following links at every component
// and at the end. 0 with *node set when found, -1 with *node null when not
// (also for a cycle of links, or past kHdfLinkBudget links followed). Never
// changes the dataset. A null or empty name gives hdf itself, even when it
// is a link.
int _walk_hdf(HDF *hdf, const char *name, HDF **node);

// Finds or creates the node at name below hdf and stores into it.
//   value: the new value, or null for none.
//   dup:   non-zero: store a heap copy of value (owned by the node).
//   take:  when dup is zero: non-zero: the node takes value over and frees
//          it later; zero: the node borrows value.
//   link:  non-zero: the node becomes a link to the path value; zero: it
//          becomes an ordinary node. Not applied when name is null or empty.
//   attr:  handed over once the node is reached (merged into an existing
//          list; released when storing the value then fails); when the call
//          fails before reaching the node, attr stays the caller's.
//   out_node: optional; null on entry, the node stored into on success.
// Missing nodes are created without values; a path through a link is
// rewritten onto the link's target, from the root. On failure the nodes made
// for earlier components remain and a node whose creation failed is not
// linked (also when the level index cannot take it). An existing node whose
// value copy failed is left exactly as it was (value, link flag and
// attributes).
VELERR *_set_value(HDF *hdf, const char *name, const char *value, int dup,
                   int take, int link, HDF_ATTR *attr, HDF **out_node);

// ---- The store cursor ----
// The reader stores a block's statements through a cursor, which knows what
// the block's earlier statements did and so can skip work that the general
// store (_hdf_store) would do, for the same result: the same nodes, values,
// lookup caches, level indexes, allocations in the same order, and the same
// failures. What it knows is only ever a short cut: a cursor that knows
// nothing is the general store. Its roads are listed below, each with its
// switch; the words (fill, memo, catch-up) are defined in HACKING.md.

// The components but the last of a dotted name whose nodes the memo keeps
// (those of deeper components are not kept).
constexpr int kHdfPathNodes = 8;

// What the cursor knows of one level: it was empty when the cursor first
// stored into it and, since, has grown only by the cursor's new children, at
// its end. Such a level is filled in order and a new name is normally new:
// when its bit is not in names, the store needs no look-up.
struct HdfLevelFill {
  bool known;      // false for good once the level may have changed otherwise
  int count;       // the children
  HDF *last;       // the last of them
  uint64_t names;  // bit (name hash % 64) of each
};

// What the block's statement before left behind when it was a dotted "name
// = value" that reached the node of its components but the last with no
// link followed, and succeeded.
struct HdfMemo {
  HDF *node;         // that node; null: no memo
  const char *text;  // those components, in the text (which outlives the
                     // block's lines)
  size_t len;        // their bytes, without the "." after them
  int depth;         // their number
  HDF *made_at;      // the level where that statement made the first node
                     // above its last level; null: it made none
  int made_depth;    // that node's component
  HDF *made_prev;    // the predecessor it was given
  // For each component i < kHdfPathNodes of the last dotted statement's
  // walk: its node, and the offset of the "." that ends it. Kept for those
  // below the depth a statement resumed at (the same nodes, the same bytes).
  HDF *nodes[kHdfPathNodes];
  size_t ends[kHdfPathNodes];
};

// Whether the len bytes at a and b are the same; len is that of a path's
// components but the last, some twenty bytes, for which two overlapping
// loads of each side cost less than a call or a loop of words.
inline bool _hdf_same_text(const char *a, const char *b, size_t len) {
  if (len < 8)
    return memcmp(a, b, len) == 0;
  uint64_t x, y, u, v;
  if (len <= 16) {
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    memcpy(&u, a + len - 8, 8);
    memcpy(&v, b + len - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  // Sixteen bytes at a time, the last sixteen overlapping what came before.
  auto differ16 = [](const char *p, const char *q) {
    uint64_t p0, p1, q0, q1;
    memcpy(&p0, p, 8);
    memcpy(&p1, p + 8, 8);
    memcpy(&q0, q, 8);
    memcpy(&q1, q + 8, 8);
    return ((p0 ^ q0) | (p1 ^ q1)) != 0;
  };
  for (size_t i = 0; i + 16 < len; i += 16)
    if (differ16(a + i, b + i))
      return false;
  return !differ16(a + len - 16, b + len - 16);
}

class HdfCursor {
 public:
  // A cursor for the statements of the block read into node. includes is
  // the read's count of included files: a file loader may change the
  // dataset in any way, so all the cursor knows ends when it moves.
  HdfCursor(HDF *node, const int *includes);

  // The bytes that begin the statement at p (its line ends at end) when
  // they are the memo's components but the last and the "." after them,
  // with more to follow; 0 when not, or when there is no memo.
  size_t memo_head(const char *p, const char *end) {
    return memo.node == nullptr ? 0 : follows_memo(p, end);
  }

  // A "name = value" without attributes below a node that is not a link:
  // _hdf_store(node, name, value, HdfOwn::kCopy, HdfAs::kValue, null,
  // null). name is len bytes, in the line's copy, and a NUL; text the same
  // bytes in the text. dotted: the name has a "."; then same: it is the
  // memo's components but the last and one more (memo_head, then no ".").
  // value is value_len bytes and a NUL.
  VELERR *set(const char *name, const char *text, size_t len, bool dotted,
              bool same, const char *value, size_t value_len) {
    check_includes();
    if (dotted)
      return set_path(name, text, len, same, value, value_len);
    forget();
    return set_child(name, len, value, value_len);
  }

  // The same statement for a dotted name whose components but the last are
  // the memo's (memo_head gave head), read where it lies: name (len bytes)
  // and value need not end with a NUL; an existing node is updated, a new
  // one made. False when the cursor declines (the road is off, or the
  // value does not fit a new node's block): nothing was done, and the
  // caller stores the line through set. Else true, and *err is the store's
  // result.
  bool set_in_place(const char *name, size_t len, size_t head,
                    const char *value, size_t value_len, VELERR **err);

  // The "{" statement with a one-component name (len bytes at name, which
  // need not end there) and no attributes: *child is the existing child,
  // found as _walk_hdf finds it (the lookup cache neither read nor
  // written) without following a link, or else the child that
  // _hdf_store(node, name, null, HdfOwn::kCopy, HdfAs::kValue, null, child)
  // creates, with its failures.
  VELERR *open(const char *name, size_t len, HDF **child)
      __attribute__((nonnull(2)));

  // Any line but a dotted "name = value" or a comment ends the memo.
  void forget() { memo.node = nullptr; }

  // The state, which vel_hdf_store.cc keeps up to date.
  HDF *node;               // the block's node
  const int *includes;     // the read's count of included files
  int includes_seen;       // ... when the cursor last looked
  HdfLevelFill fill;       // node's level
  HDF *path_level;         // the level the last dotted statement stored in
  HdfLevelFill path_fill;  // its fill
  HdfMemo memo;

 private:
  // (Inline, the calls the reader makes for every statement.)
  void check_includes() {
    if (__builtin_expect(*includes != includes_seen, 0))
      lose_track();
  }
  void lose_track();
  size_t follows_memo(const char *p, const char *end) {
    size_t head = memo.len + 1;
    return size_t(end - p) > head && _hdf_same_text(p, memo.text, head) ? head
                                                                        : 0;
  }
  VELERR *set_child(const char *name, size_t len, const char *value,
                    size_t value_len);
  VELERR *set_path(const char *name, const char *text, size_t len, bool same,
                   const char *value, size_t value_len);
};

// ---- The reader's roads ----
// Each fast road of the reader has a switch, its bit in _hdf_read_roads
// (all set by default; clear them and every statement goes through the
// general store), so that the differential fuzzer and the tests compare it
// with the general store; and, in the fault-injection build, a count of its
// uses, so that a road that goes dead fails a test.
enum HdfRoad {
  kHdfRoadPlainChild,   // "name = value", one component, through the fill
  kHdfRoadOpenChild,    // "name {", one component
  kHdfRoadLevelFill,    // a new name not looked up in a level filled in order
  kHdfRoadPath,         // a dotted "name = value" through the path fill
  kHdfRoadMemoResume,   // ... begun at the memo's node
  kHdfRoadMemoInPlace,  // ... read where it lies
  kHdfRoadCount
};
constexpr unsigned kHdfRoadsAll = (1u << kHdfRoadCount) - 1;
extern unsigned _hdf_read_roads;

inline bool _hdf_road_on(HdfRoad road) {
  return (_hdf_read_roads >> road) & 1u;
}

#ifdef VEL_FAULT_INJECTION
// Uses of each road since the last reset (relaxed: readers may run at once).
void _hdf_road_used(HdfRoad road);
unsigned long _hdf_road_uses(HdfRoad road);
void _hdf_road_reset(void);
#define VEL_HDF_ROAD_USED(road) _hdf_road_used(road)
#else
#define VEL_HDF_ROAD_USED(road) ((void)0)
#endif

// ---- Work counted for the growth tests ----
// Steps whose number must stay in proportion to the input, counted in the
// fault-injection build (relaxed, as the road uses), so that a test bounds
// them where a timing could not.
enum HdfWork {
  kHdfWorkLookup,   // a component looked up by a store
  kHdfWorkAttrKey,  // an attribute key compared while lists are merged
  kHdfWorkCount
};

#ifdef VEL_FAULT_INJECTION
void _hdf_work_done(HdfWork work);
unsigned long _hdf_work(HdfWork work);
void _hdf_work_reset(void);
#define VEL_HDF_WORK(work) _hdf_work_done(work)
#else
#define VEL_HDF_WORK(work) ((void)0)
#endif

#ifdef VEL_FAULT_INJECTION
// The status queries that hdf_search_path and the searches of includes
// have made, in all threads, since the program began (relaxed).
unsigned long _hdf_search_stats(void);
#endif

// ---- Locations kept by a read (vel_hdf_loc.cc) ----

// Where a read that keeps locations is storing now: the file's number among
// the dataset's file names, and the physical line. While the root points at
// one (_hdf_loc_record), every value stored is given that place; any other
// store of a value forgets the place the node had.
struct HdfLocNow {
  uint32_t file;
  int line;
};

// *file: the number of the file name in the dataset of hdf, which keeps
// each name once. False when memory is short.
bool _hdf_loc_file(HDF *hdf, const char *name, uint32_t *file);
// Room for the location of one more node that has no slot of its own, so
// that storing it never fails. False when memory is short.
bool _hdf_loc_room(HDF *hdf);
// Points the root of hdf at now (null: stores forget again) and returns
// what it pointed at.
const HdfLocNow *_hdf_loc_record(HDF *hdf, const HdfLocNow *now);

// ---- Checks of the private state, for tests ----
// The shared invariant checker of the tests and fuzz targets calls these on
// every node it visits, then on the root. Neither allocates nor changes
// anything a caller can see; each returns null when all holds, else what
// is wrong (a static text).

// The node's block: its tag's size (in grains, against the record, the name
// and a value kept in the block), the value-in-block bit against value and
// ownership, the stored hash against the name, and that a carved node with
// parts outside its block (a value of its own, attributes, an index) is on
// the held list. *held tells whether it is.
const char *_hdf_check_block(const HDF *node, int *held);

// The root's held list: an entry for each of the held_nodes held nodes that
// the checker counted in the tree, and for no other live node; and no
// failed entry (which would make destroy walk the tree).
const char *_hdf_check_held(HDF *root, size_t held_nodes);

// ---- Level index ----

// CRC-32 of the node's name_len bytes of name.
uint32_t hash_hdf_hash(const void *node);
// keyed_hash of the same bytes, with the key of the node's dataset: the
// hash of an index whose CRCs fell into a long chain.
uint32_t hash_hdf_keyed(const void *node);
// 1 when both nodes have the same name_len and name bytes, else 0; counts
// the call for the dataset of b (the node asked for), whose chains are
// watched.
int hash_hdf_comp(const void *a, const void *b);

// ---- Attributes and copies ----

// *dest: a deep copy of the list src (null for null). On failure *dest is
// null and nothing is left allocated.
VELERR *_copy_attr(HDF_ATTR **dest, HDF_ATTR *src);

// Copies the children of src, recursively, under dest through _hdf_store
// (merging into what is there; links arrive as ordinary nodes holding the
// target path). Iterative over the depth of src; each level is walked as
// the copy goes, so children that the copy adds to a level of src it has not
// finished (dest an ancestor of src) are copied too. dest must not lie
// inside src's subtree. A failure stops the copy; what was copied stays.
VELERR *_copy_nodes(HDF *dest, HDF *src);

// ---- Writing files ----

// The writer's emit functions: each call emits the text that the format
// and its arguments make.
typedef VELERR *(*HDF_EMIT_FUNC)(void *out, const char *fmt, ...);

// Writes the children of hdf and everything below them in the layout
// dump_type (HDF_DUMP_*), the first level at indentation level, through emit
// onto out. An emit function of the caller's receives one call per piece of
// the layout, with these formats: "%s.%s" or "%s%s" for a name, " [", "%s",
// "%s=%s", ", " and "] " for an attribute list, " %c %s\n" or " << %s%s%s"
// for a value, "%s%s {\n" and "%s}\n" around a block. Its failure is passed
// on at once.
VELERR *hdf_dump_cb(HDF *hdf, const char *prefix, int dump_type, int level,
                    void *out, HDF_EMIT_FUNC emit);

// The reader's own failure texts, each after its "[SOURCE:LINE] " prefix
// (the records keep the place apart, for hdf_error_locations).
#define VEL_HDF_MSG_MULTILINE_NOMEM \
  "Unable to allocate memory for multi-line assignment to "
#define VEL_HDF_MSG_NO_TERMINATOR "No multi-assignment terminator given: "
#define VEL_HDF_MSG_BLOCKS_DEEP "Blocks nested deeper than "
#define VEL_HDF_MSG_PARSE "Unable to parse line "
#define VEL_HDF_MSG_TRAILING "Trailing garbage on line following }: "
#define VEL_HDF_MSG_INCLUDES_DEEP "Includes nested deeper than "
#define VEL_HDF_MSG_INCLUDE_CYCLE "Include cycle: "
#define VEL_HDF_MSG_INCLUDES_MANY "More than "

#endif  // VEL_HDF_PRIV_H
