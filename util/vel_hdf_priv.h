// vel_hdf_priv.h: the dataset core shared by the dataset's sources (private,
// not installed, not exported).
//
// Every node is created, and every value, link and attribute list stored,
// through _hdf_store; every lookup goes through _walk_hdf. Keep to these so
// that the sibling list, last_child, the level index and the lookup cache of
// each level stay consistent.
#ifndef VEL_HDF_PRIV_H
#define VEL_HDF_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "vel_hdf.h"
#include "vel_hdf_tool_priv.h"

// Resolution and stores follow at most this many links in all, nested or
// one after another (besides kHdfLinkDepth nested): a resolution past it
// finds nothing and a store fails as for a cycle. Links
// whose targets pass through further links, each more than once, would
// otherwise multiply the work at every level (2^40 steps for 41 lines).
constexpr int kHdfLinkBudget = 1000;

// A copy within one dataset stores at most this many nodes per node of the
// source, plus the floor: a destination that is an ancestor of the source
// makes the copy reach what it adds to the source, which can otherwise
// grow with the square of the source's size.
constexpr size_t kHdfCopyGrowth = 8;
constexpr size_t kHdfCopyGrowthFloor = 1024;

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

// ---- The reader's short road ----
// For the two statements that make up almost every file, a plain "name =
// value" and "name {" below a node that is not a link, where name is one
// component (no "."): the same store as _hdf_store, without taking the path
// apart. name[len] must be the NUL that ends it (messages show it).

// What the reader knows of the level of the block it reads: a level that
// was empty when the block opened and that, since, has grown only by the
// short road's new children, at its end. Such a level is filled in order
// and a new name is normally new: when its bit is not in names, the store
// needs no look-up. known turns false for good once the level may have
// changed otherwise (its last child is not the one the short road made, it
// has an index, or the reader says so).
struct HdfLevelFill {
  bool known;
  int count;       // the children
  HDF *last;       // the last of them
  uint64_t names;  // bit (name hash % 64) of each
};

// A fill for the level of parent as a block opens on it.
inline HdfLevelFill _hdf_level_fill(const HDF *parent) {
  return HdfLevelFill{parent->child == nullptr, 0, nullptr, 0};
}

// _hdf_store(parent, name, value, HdfOwn::kCopy, HdfAs::kValue, null, null);
// value_len is strlen(value). fill (may be null) is the reader's knowledge
// of the level of parent, used and kept up to date.
VELERR *_hdf_set_child(HDF *parent, const char *name, size_t len,
                       const char *value, size_t value_len,
                       HdfLevelFill *fill);

// The components but the last of a dotted name whose nodes a store through
// the reader's fill records (those of deeper components are not kept).
constexpr int kHdfPathNodes = 8;

// What the reader knows of the level that its last dotted "name = value"
// stored into: parent, the node of the name's last component but one, and
// its fill, begun when the store first reached parent (known when parent
// had no children then). The reader ends it (parent null) when an include
// was read since.
// resume, when the reader sets it, is the node that the walk of the name's
// first resume_depth components would reach, with the same lookup caches
// left behind as are there now (the reader's memo of the statement before):
// the store then begins there, at the component that starts resume_at bytes
// into the name; when that is the last one, resume_len is its length (no
// "." in it) and resume_last is set. The store sets reached to the node of
// the last component but one when it came there with no link followed;
// null otherwise. It then has recorded in nodes the node of each component
// i but the last (i < kHdfPathNodes), and in ends the offset of the "."
// that ends it; count is the number of those components, recorded or not
// (those below resume_depth are left as they were: the same nodes, the
// same bytes). made_at is then the level where the store created the first
// node above the last level, made_depth its component, made_prev the
// predecessor given to that node, or made_at is null when it created none.
// catch_up_at, catch_up_depth and catch_up_prev, with resume, are those of
// the statement before: the store first writes the lookup caches that the
// walk would have written.
struct HdfPathFill {
  HDF *parent;
  HdfLevelFill fill;
  HDF *resume;
  int resume_depth;
  bool resume_last;
  size_t resume_at;
  size_t resume_len;
  HDF *catch_up_at;
  int catch_up_depth;
  HDF *catch_up_prev;
  HDF *reached;
  int count;
  HDF *made_at;
  int made_depth;
  HDF *made_prev;
  HDF *nodes[kHdfPathNodes];
  size_t ends[kHdfPathNodes];
};

// _hdf_store(hdf, name, value, HdfOwn::kCopy, HdfAs::kValue, null, null),
// value_len being strlen(value), where path (may be null) lets the store
// into the last component's level skip the look-up of a new name, as
// _hdf_set_child does, and is kept up to date.
VELERR *_hdf_set_path(HDF *hdf, const char *name, const char *value,
                      size_t value_len, HdfPathFill *path);

// _hdf_set_path for a name whose components but the last are those of the
// reader's memo (path->resume set with resume_last) and whose last one is
// not there yet, where name (len bytes) and value need not end with a NUL
// after their lengths. False when the child exists or the value does not
// fit the node's block: the caller then takes _hdf_set_path, and what was
// done (room made on the held list, the caches the memo's catch-up writes,
// the look-up's cache) is what that does first anyway. Else true, and *err
// is the store's result.
bool _hdf_add_path_leaf(HDF *hdf, const char *name, size_t len,
                        const char *value, size_t value_len,
                        HdfPathFill *path, VELERR **err);

// The "{" statement's node: *node is the child named by the len bytes at
// name (which need not end there), found as _walk_hdf finds it (the level index or a scan; the lookup
// cache is neither read nor written), without following a link, or else the child that _hdf_store(parent, name,
// null, HdfOwn::kCopy, HdfAs::kValue, null, node) creates, with its
// failures.
VELERR *_hdf_open_child(HDF *parent, const char *name, size_t len,
                        HDF **node, HdfLevelFill *fill);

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

// ---- Level index ----

// CRC-32 of the node's name_len bytes of name.
uint32_t hash_hdf_hash(const void *node);
// 1 when both nodes have the same name_len and name bytes, else 0.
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

// The reader's own failure texts, each after its "[SOURCE:LINE] " prefix;
// hdf_error_locations knows a prefix from a file name holding "] " by them.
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
