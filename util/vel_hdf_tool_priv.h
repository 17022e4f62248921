// vel_hdf_tool_priv.h: what velhdf relies on from the library's internals
// (private, not installed, not exported).
//
// velhdf links the library's objects and includes this header and no other
// private one, so this is the whole of what it uses beyond the public
// interface; the library keeps it stable for the tool. Whatever of it a
// program would want too is to become public later. vel_hdf_priv.h includes
// this header, so that the library sees one declaration of each.
//
// The tool allocates through the library's seam (vel_alloc_priv.h), so that
// the fault-injection tests reach its out-of-memory paths too, and it scans
// the format with the reader's character classes (vel_ctype_priv.h); both
// come with this header.
#ifndef VEL_HDF_TOOL_PRIV_H
#define VEL_HDF_TOOL_PRIV_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_hdf.h"

// ---- Bounds ----

// Resolution and stores follow at most this many links nested inside each
// other (a link whose target path leads through another link nests that
// one inside it; links one after another in a path do not nest); a deeper
// chain is taken to be a cycle (not found / VERR_ASSERT).
constexpr int kHdfLinkDepth = 100;
// Resolution and stores follow at most this many links in all, nested or
// one after another, each as often as it is met: a resolution past it
// finds nothing and a store fails as for a cycle. Links whose targets pass
// through further links, each more than once, would otherwise multiply the
// work at every level (2^40 steps for 41 lines).
constexpr int kHdfLinkBudget = 1000;

// The reader's bounds, which velhdf's own scanner and checker follow too.
// Blocks open at once, counted across included files. Every level costs a
// few stack frames in the reader and in the dataset's own recursion.
constexpr int kHdfMaxBlockDepth = 1000;
// Files open at once: the caller's and those it includes, directly or not.
constexpr int kHdfMaxIncludeDepth = 64;
// Files one read may include in all: a tree of includes that each include
// the next level twice would otherwise read 2^depth files. Far above what a
// real configuration includes, however flat, and still an end in seconds.
constexpr int kHdfMaxIncludes = 1000000;
// A multi-line value is read into a buffer whose logical size starts at
// this step and grows by it after a read that leaves less than the
// terminator's length and kHdfMultiLineSlack bytes free.
constexpr size_t kHdfMultiLineStep = 128;
constexpr size_t kHdfMultiLineSlack = 10;

// ---- Stores ----

// Destroys a whole attribute list (keys and values too); *attr becomes null.
void _dealloc_hdf_attr(HDF_ATTR **attr);

// How a store holds the value it is given.
enum class HdfOwn {
  kCopy,    // a heap copy owned by the node
  kTake,    // the node takes value over and frees it later
  kBorrow,  // the node points at value, which outlives it
};

// Whether the node stored into becomes a link to the path value.
enum class HdfAs { kValue, kLink };

// The store behind _set_value, with its options named (_set_value(hdf, name,
// value, dup, take, link, attr, out_node) is _hdf_store with own kCopy when
// dup, kTake when take, else kBorrow, and as kLink when link). When
// attr_taken is given, *attr_taken tells whether attr (and a value given
// with kTake) passed to the dataset: true once the target node was reached,
// also when the store then failed, and false when they are still the
// caller's. A failure at the target node can only be the copy of a kCopy
// value (the node is then unchanged and attr released); a node whose
// creation failed is not linked.
VELERR *_hdf_store(HDF *hdf, const char *name, const char *value, HdfOwn own,
                   HdfAs as, HDF_ATTR *attr, HDF **out_node,
                   bool *attr_taken = nullptr);

// ---- Writing files ----

// Writes the text of a file onto fp. Write errors may be left on the
// stream's error indicator: the caller checks it when it flushes.
typedef VELERR *(*HDF_STREAM_WRITER)(void *ctx, FILE *fp);

// Looks at the new file of _hdf_write_atomic before it replaces path: old
// is the status of the file it replaces, made the new file's, its text
// written and the owner and group of old given to it where the process may.
// An error fails the write (path untouched) and is passed on.
typedef VELERR *(*HDF_ATOMIC_CHECK)(void *ctx, const struct stat *old,
                                    const struct stat *made);

// Replaces the file path atomically with what write(ctx, fp) produces: the
// text goes into a new temporary file beside path, named "%s.%5.5f.%d" from
// path, ve_timef() and a process-wide counter (its file name cut, at a
// character, to leave room for the suffix in a name of NAME_MAX bytes),
// created exclusively, not through a link at that name. When path names a
// regular file (links followed), the temporary file is made with at most the
// owner's bits of its mode, and once write has returned and the text is
// flushed it gets that file's owner and group, each where the process may
// (fchown), then check(ctx, ...) is asked (when given), then the file's
// extended attributes (ACLs among them) are carried over, and last its mode,
// less the set-user-ID and set-group-ID bits when the owner differs (and the
// set-group-ID bit when the group does). Anything else at path (missing, a
// device, a FIFO) gives the new file 0666 less the umask. Every write, the
// flush, an fsync and the close are checked; then the file is renamed over
// path and the directory synced (when it can be opened). Any failure before
// the rename removes the temporary file and leaves path untouched. Failures
// are VERR_IO (VERR_ASSERT for a null path), an attribute that cannot be
// carried over among them, except those of write and check, which are
// passed on. Messages show a name longer than 160 bytes by its ends. A
// failed sync of the directory is reported too, after the rename: path then
// holds the new text already. A process killed while writing leaves at most
// its temporary file.
VELERR *_hdf_write_atomic(const char *path, HDF_STREAM_WRITER write, void *ctx,
                          HDF_ATOMIC_CHECK check = nullptr);

// Writes the children of hdf in the layout dump_type (HDF_DUMP_*) to fp, as
// hdf_dump_str does to a STRING. Write errors stay on fp's error indicator.
VELERR *_hdf_dump_fp(HDF *hdf, const char *prefix, int dump_type, FILE *fp);

#endif  // VEL_HDF_TOOL_PRIV_H
