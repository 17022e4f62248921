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
// the format with the reader's character classes (vel_ctype_priv.h), and it
// makes its file calls through the library's file-call seam (vel_io_priv.h),
// so that the fault-injection tests fail them too; all three come with this
// header.
#ifndef VEL_HDF_TOOL_PRIV_H
#define VEL_HDF_TOOL_PRIV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_hdf.h"
#include "vel_io_priv.h"
#include "vel_small_vec_priv.h"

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
// Text that one read reads again: the bytes of the files it reads (each up
// to its first NUL, each time it is read) beyond those of its distinct files
// (each, by the name it is opened as, counted once) may be at most
// kHdfRepeatFactor times the latter and kHdfRepeatFloor more. A few small
// files that each include the next twice would otherwise read gigabytes (a
// file read 2^17 times). A real configuration reads each file once, or
// includes a small one in a few hundred places.
constexpr uint64_t kHdfRepeatFactor = 16;
constexpr uint64_t kHdfRepeatFloor = uint64_t{1} << 20;
// Load paths that the includes of one read may look at in all: this floor
// and kHdfLoadPathFactor per byte of the files read so far. Every include
// looks along the load paths in order, so N includes along N load paths
// look N^2 times, which no memory of the read can shorten while the load
// paths may change between two includes.
constexpr uint64_t kHdfLoadPathFactor = 16;
constexpr uint64_t kHdfLoadPathFloor = 1000000;
// A multi-line value is read into a buffer whose logical size starts at
// this step and grows by it after a read that leaves less than the
// terminator's length and kHdfMultiLineSlack bytes free.
constexpr size_t kHdfMultiLineStep = 128;
constexpr size_t kHdfMultiLineSlack = 10;

// ---- One read's bounds ----

// What one read of a file and its includes has done against the bounds
// above: the files included, the text read, and the load paths looked at,
// with what the read learnt of them (a load path whose directory is missing
// is not looked at again). The reader keeps one for each hdf_read_file;
// velhdf's checker keeps one for its own reading, so that both count alike.
// From its construction to its destruction it is the read in progress on
// root's dataset in this thread (reads nest), which _hdf_search_include
// finds. Nothing is allocated until more than a few files or load paths
// are remembered.
class HdfReadBounds {
 public:
  explicit HdfReadBounds(HDF *root);
  ~HdfReadBounds();
  HdfReadBounds(const HdfReadBounds &) = delete;
  HdfReadBounds &operator=(const HdfReadBounds &) = delete;

  // Counts an include about to be read: false when it is one past
  // kHdfMaxIncludes.
  bool admit_include() { return ++includes_ <= kHdfMaxIncludes; }
  // The files included so far, which the reader's store cursors watch.
  const int *includes() const { return &includes_; }

  // Counts the text of a file that the read reads: len bytes, opened as
  // name, or the file the read began with when name is null. *within tells
  // whether the text read again stays within repeat_limit(). Fails only
  // with VERR_NOMEM, when name cannot be remembered (the text is counted
  // then too, as a file read again).
  VELERR *take_text(const char *name, size_t len, bool *within);
  // The bytes that the read may read again now, and those of its distinct
  // files, for a message.
  uint64_t repeat_limit() const {
    return kHdfRepeatFactor * distinct_ + kHdfRepeatFloor;
  }
  uint64_t distinct_bytes() const { return distinct_; }

  // hdf_search_path for an include of this read: a load path is looked at
  // only while the read has looked at no more than kHdfLoadPathFloor and
  // kHdfLoadPathFactor per byte read (VERR_PARSE past that), and not at all
  // once its directory was found missing. VERR_NOMEM when that cannot be
  // remembered.
  VELERR *search(HDF *hdf, const char *path, char *full);

  // The read in progress on hdf's dataset in this thread, or null.
  static HdfReadBounds *in_progress(const HDF *hdf);

  // The steps of search, public for the loop that hdf_search_path shares.
  // Counts one load path looked at for path: VERR_PARSE past the bound.
  VELERR *look_at_load_path(const char *path);
  // What the read has learnt of a load path's directory.
  enum DirState {
    kDirUnknown = 0,
    kDirMissing = 1,  // not there: no file below it either
    kDirPresent = 2,  // something is: each file below it is looked for
  };
  // What the read has learnt of the load path dir (len bytes).
  DirState known_dir(const char *dir, size_t len) const;
  // A file was not found below the load path dir (len bytes, which leave
  // room for a "/" in a name of 256 bytes): learns whether the directory
  // itself is missing. VERR_NOMEM when that cannot be remembered.
  VELERR *learn_dir(const char *dir, size_t len);

  // A remembered text: its hash (0: a free slot), a copy of the text (null
  // where only the hash is kept) and what the read learnt of it.
  struct Slot {
    uint64_t hash;
    char *text;
    DirState state;
  };
  // Slots probed from hash & mask, at most a few each; an inline array
  // until it fills.
  struct Table {
    Slot *slots;
    size_t mask;
    size_t used;
  };

 private:
  HDF *root_;
  HdfReadBounds *outer_;  // the read in progress before this one
  int includes_ = 0;
  uint64_t read_ = 0;      // bytes of every text read, each time
  uint64_t distinct_ = 0;  // bytes of the distinct files read
  uint64_t looked_ = 0;    // load paths looked at
  Table names_;            // the files read: hashes of their names
  Table dirs_;             // load paths: a copy of each, with its state
  Slot names_inline_[16];
  Slot dirs_inline_[16];
};

// hdf_search_path for a file that an include names in the read in progress
// on hdf's dataset in this thread (HdfReadBounds::search): the reader's own
// includes, and a file loader's search for them. Without a read in
// progress, hdf_search_path itself.
VELERR *_hdf_search_include(HDF *hdf, const char *path, char *full);

// The text of a file that an include names, loaded as the reader loads
// it: only a regular file, looked at before it is opened and opened
// without waiting, so that neither a FIFO nobody writes nor a device that
// never ends can hold the read (anything else fails with VERR_IO "File %s
// is not a regular file"); otherwise as ve_load_file_len. *len (when not
// null) gets the number of bytes read.
VELERR *_hdf_load_include(const char *path, char **text, int *len);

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

// ---- The checker (vel_hdf_check.cc) ----
// What the reader accepts silently, found by reading a file as the reader
// does with a file loader, statement by statement through the general
// store: a block never closed, a "}" that ends the reading early, a
// multi-line value without its terminator line, a copy of nothing, a link
// to nothing, a NUL byte, a value given twice in one file, an include in a
// block that does not see the root's load paths, a terminator line padded
// past the reader's piece (the rest is read as a statement), a line that
// looks like an include but is a comment to the reader, a UTF-8 byte-order
// mark at the start of a file, and a value holding " # ". Findings name
// physical lines.

// *text: the text of the file named name (len bytes, NUL bytes included)
// for a read into hdf; it stays valid until the check returns. A failure is
// taken as the reader takes a file loader's.
typedef VELERR *(*HdfCheckLoad)(void *ctx, HDF *hdf, const char *name,
                                const char **text, size_t *len);

// A place in a text: the name it was read under (a heap string) and a
// physical line.
struct HdfPlace {
  char *file;
  int line;
};

struct HdfFinding {
  char *file;  // the name the text was read under (a heap string)
  int line;    // the physical line there
  char *text;  // a heap string
  // The include lines that led to the text, innermost first (a heap array
  // of chain_len places; null for the first text).
  HdfPlace *chain;
  int chain_len;
};

struct HdfCheckResult {
  HdfCheckResult() = default;
  HdfCheckResult(const HdfCheckResult &) = delete;
  HdfCheckResult &operator=(const HdfCheckResult &) = delete;
  ~HdfCheckResult();
  SmallVec<HdfFinding, 1> findings;  // in the order of reading
  // When the reading fails: the file and line that the reader reports
  // (line 0 when the first file cannot be had at all); else null and 0.
  char *failed_file = nullptr;
  int failed_line = 0;
};

// Releases what result holds and empties it.
void _hdf_check_clear(HdfCheckResult *result);
inline HdfCheckResult::~HdfCheckResult() { _hdf_check_clear(this); }

enum class HdfCheckStatus {
  kRead,      // read as the reader reads it; the findings are complete
  kFailed,    // the reading fails where the reader fails (failed_file)
  kNoMemory,  // stopped for memory; the findings so far are kept
};

// Reads the file name (every file through load) into hdf, normally a new
// dataset, collecting the findings into *result (emptied first).
HdfCheckStatus _hdf_check_read(HDF *hdf, const char *name, void *ctx,
                               HdfCheckLoad load, HdfCheckResult *result);

// ---- Schema checks ----

// One violation that hdf_validate finds. What the pointers point to lives
// until the sink returns.
struct HdfViolation {
  HDF *node;         // the data node whose place (hdf_obj_location) names
                     // it, or null: see hdf_validate for which
  const char *path;  // its path below the data node checked
  const char *text;  // what is wrong: "\"80x80\" is not an integer"
};
typedef VELERR *(*HdfViolationSink)(void *ctx, const HdfViolation *v);
// The work of hdf_validate (see there), handing each violation to sink in
// the data's order; *count: how many. A failure of sink stops the walk and
// is returned as it is.
VELERR *_hdf_validate_each(HDF *data, HDF *schema, HdfViolationSink sink,
                           void *ctx, int *count);

#endif  // VEL_HDF_TOOL_PRIV_H
